// A project's latest release on GitHub as the installers read it: the assets with their download
// address and published digest, and a verified download of one asset into a file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "http/curl.hpp"

namespace wl::provisioning::detail {

inline constexpr std::size_t kReleaseDocumentLimit = 4194304;
inline constexpr std::size_t kDownloadLimit = 157286400;  // 150 MiB; a download this long is refused

struct ReleaseAsset {
  std::string name;
  std::string downloadURL;
  std::string digest;  // "sha256:<hex>" when the release publishes one
};

// The assets of a release document (its first JSON value; keys matched without regard to case).
Result<std::vector<ReleaseAsset>> decodeRelease(std::string_view body);

// GETs and decodes the release document; a status other than 200 fails with lookupFailure + the
// status line, a transport error is returned as it is.
Result<std::vector<ReleaseAsset>> fetchRelease(const http::Client& client, const std::string& url,
                                               std::string_view lookupFailure);

// The asset may be downloaded: its address lies under `prefix` (no "." or ".." segment leads
// out of it) and its digest is a SHA-256 one. Returns the expected hex digest, nullopt when refused.
std::optional<std::string> trustedDigest(const ReleaseAsset& asset, std::string_view prefix);

struct Download {
  int status = 0;
  std::string statusLine;
  bool tooLarge = false;  // the body reached kDownloadLimit bytes
  std::string sha256;     // lowercase hex of what was written
};

// GETs `url` (redirects followed) and writes a 200 answer's body into `fd` while hashing it.
// Transport and write errors fail; the status and size are for the caller to judge.
Result<Download> downloadTo(const http::Client& client, const std::string& url, int fd, const std::string& path);

// The client options of an installer: the overall time limit, redirects followed.
http::ClientOptions installerOptions(std::chrono::milliseconds timeout);

}  // namespace wl::provisioning::detail
