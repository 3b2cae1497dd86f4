// Shared files pinned by identity, staged selections (drafts) and published shares, with their
// JSON forms for the dashboard, the share page and the saved-tunnels document.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

struct stat;

namespace wl::sharing {

inline constexpr std::size_t kMaxShareFiles = 200;
inline constexpr std::int64_t kThumbnailSourceLimit = 20 * 1024 * 1024;  // bytes
inline constexpr std::size_t kMaxTitleLength = 80;                      // code points

// One shared file: what was shared, pinned by device, inode, size and modification time.
struct SharedFile {
  std::string id;        // 32 hexadecimal digits, random
  std::string name;      // last element of the resolved path
  std::int64_t size = 0;
  std::string type;      // media type by extension
  bool thumbnail = false;
  std::string etag;      // "\"" + 64 hexadecimal digits + "\""
  std::string path;      // absolute, every link resolved
  std::int64_t modNS = 0;
  std::string identity;  // "device:inode"
};

// A published share: its files and the secret that is the first element of its every address.
struct FileShare {
  bool video = false;
  std::string title;
  std::vector<SharedFile> files;
  std::string secret;  // 64 hexadecimal digits; never sent to a client
};

// A staged selection, waiting to become a share.
struct FileDraft {
  bool video = false;
  std::string id;
  std::vector<SharedFile> files;
  std::chrono::steady_clock::time_point created;
};

// The "%d:%d" identity of a file's status, or empty text where the platform has none.
std::string fileIdentity(const struct ::stat& st);

// Resolves, checks and pins one file; the user's sentence on failure.
Result<SharedFile> inspectSharedFile(const std::string& path);

// Inspects every path in order (the first failure ends it) and drops repeats of a resolved path.
// No paths: no draft. The caller stores the draft.
Result<std::optional<FileDraft>> stageFiles(const std::vector<std::string>& paths, bool video);

// An open file descriptor, closed with the object.
class OpenFile {
 public:
  explicit OpenFile(int fd = -1) : fd_(fd) {}
  ~OpenFile();
  OpenFile(OpenFile&& o) noexcept : fd_(o.release()) {}
  OpenFile& operator=(OpenFile&& o) noexcept;
  int fd() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }

 private:
  int fd_;
};

// Opens a shared file for reading only while it is still the very file that was shared.
Result<OpenFile> openSharedFile(const SharedFile& f);

// RFC 3339 with nanoseconds (trailing zeros dropped) and the local zone's offset.
std::string localTimestamp(std::int64_t modNS);

// JSON forms, keys in their documented order.
void to_json(nlohmann::ordered_json& j, const SharedFile& f);
void to_json(nlohmann::ordered_json& j, const FileShare& s);  // the catalog: no secret
void to_json(nlohmann::ordered_json& j, const FileDraft& d);
nlohmann::ordered_json savedShare(const FileShare& s);

// Rebuilds a share from a saved tunnel's "share" member (null or absent: no share). The files are
// not touched here; whether they are unchanged is checked when the share starts.
Result<std::optional<FileShare>> restoreFileShare(const nlohmann::json& saved);

}  // namespace wl::sharing
