/*
 * Reads a release document over HTTP, turns it into a list of assets, decides whether an asset may
 * be downloaded and streams a body to a file descriptor while hashing it. fetchRelease hands the
 * response body to decodeRelease; a caller then takes the expected hash from trustedDigest before
 * calling downloadTo. Nothing here compares the two hashes, so the caller must do it. Both network
 * functions copy the caller's client options into a client of their own, so each size limit holds
 * for that one request.
 */
#include "provisioning/release.hpp"

#include <sstream>

#include <nlohmann/json.hpp>

#include "provisioning/json_fields.hpp"

#include "core/files.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "provisioning/files.hpp"

namespace wl::provisioning::detail {
namespace {

using detail::member;
using detail::text;

using nlohmann::json;


Error unreadable() { return Error("Release description is not valid JSON"); }

// True when a path segment of `rest` is "." or ".." (also percent-encoded): libcurl resolves
// such segments, which would lead out of the trusted prefix.
bool hasDotSegment(std::string_view rest) {
  // The query and fragment are cut off first, because dots there are not path segments:
  // "v1/a.gz?x=/../" is judged as "v1/a.gz".
  std::size_t end = rest.find_first_of("?#");
  rest = rest.substr(0, end);
  std::size_t start = 0;
  // With "<=" a start equal to the size is still valid, so a path ending in "/" has its empty last
  // segment checked before the loop ends.
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    std::string seg = asciiLower(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // Lowercasing came first, so one replacement covers both spellings: ".%2E" becomes ".%2e" and
    // then "..".
    seg = replaceAll(seg, "%2e", ".");
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return rest.find('\\') != std::string_view::npos;
}

}  // namespace

Result<std::vector<ReleaseAsset>> decodeRelease(std::string_view body) {
  json doc;
  try {
    // Only the first JSON value counts; what follows it is not read.
    std::istringstream in{std::string(body)};
    in >> doc;
  } catch (const json::exception&) {
    return unreadable();
  }
  if (!doc.is_object()) return unreadable();
  std::vector<ReleaseAsset> assets;
  const json* list = member(doc, "assets");
  // A missing or null list counts as a release without assets, not as an error.
  if (list == nullptr || list->is_null()) return assets;
  if (!list->is_array()) return unreadable();
  for (const json& a : *list) {
    if (a.is_null()) {
      assets.emplace_back();
      continue;
    }
    if (!a.is_object()) return unreadable();
    ReleaseAsset asset;
    // One unacceptable field rejects the whole document instead of dropping that asset.
    if (!text(a, "name", asset.name) || !text(a, "browser_download_url", asset.downloadURL) ||
        !text(a, "digest", asset.digest)) {
      return unreadable();
    }
    assets.push_back(std::move(asset));
  }
  return assets;
}

Result<std::vector<ReleaseAsset>> fetchRelease(const http::Client& client, const std::string& url,
                                               std::string_view lookupFailure) {
  http::ClientOptions options = client.options();
  options.maxResponseBytes = kReleaseDocumentLimit;
  http::Client capped(options);
  auto res = capped.get(url);
  if (!res) {
    if (http::responseTooLarge(res.error())) return Error("Release description exceeds size limit");
    return res.takeError();
  }
  if (res->status != 200) return Error(std::string(lookupFailure) + res->statusLine);
  return decodeRelease(res->body);
}

std::optional<std::string> trustedDigest(const ReleaseAsset& asset, std::string_view prefix) {
  constexpr std::string_view kAlgorithm = "sha256:";
  // An empty prefix must be refused explicitly, since every address starts with the empty string.
  if (prefix.empty() || !asset.downloadURL.starts_with(prefix)) return std::nullopt;
  if (hasDotSegment(std::string_view(asset.downloadURL).substr(prefix.size()))) return std::nullopt;
  if (!asset.digest.starts_with(kAlgorithm)) return std::nullopt;
  return asset.digest.substr(kAlgorithm.size());
}

Result<Download> downloadTo(const http::Client& client, const std::string& url, int fd, const std::string& path) {
  http::ClientOptions options = client.options();
  options.followRedirects = true;
  // One byte under the limit, 157286399, so that a body of exactly kDownloadLimit bytes already
  // counts as too large.
  options.maxResponseBytes = kDownloadLimit - 1;
  http::Client capped(options);
  Sha256 hash;
  http::ClientRequest req;
  req.url = url;
  auto res = capped.stream(req, [&](std::string_view chunk) -> Status {
    hash.update(chunk);
    return writeAll(fd, chunk, path);
  });
  Download d;
  if (!res) {
    // An oversized body is a result, not an error. No response is available then, so the status is
    // filled in, sha256 stays empty and the file may hold part of the body.
    if (!http::responseTooLarge(res.error())) return res.takeError();
    d.status = 200;
    d.statusLine = "200 OK";
    d.tooLarge = true;
    return d;
  }
  d.status = res->status;
  d.statusLine = res->statusLine;
  d.sha256 = hash.finishHex();
  return d;
}

http::ClientOptions installerOptions(std::chrono::milliseconds timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.followRedirects = true;
  return o;
}

}  // namespace wl::provisioning::detail
