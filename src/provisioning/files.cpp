/*
 * Creates uniquely named temporary files and folders and ties their removal to the lifetime of the
 * object that owns them. A temporary file is filled through its descriptor, then closed and
 * renamed over its target, which ends the duty to delete it. Leaving early on any error path
 * therefore cleans up without extra code.
 */
#include "provisioning/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/files.hpp"
#include "core/random.hpp"

namespace wl::provisioning::detail {

Result<TempFile> TempFile::create(const std::string& folder, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = randomID(8);
    if (!suffix) return suffix.takeError();
    // A name collision (EEXIST) draws a new suffix, up to 16 times; any other failure, such as a
    // missing folder, returns at once.
    std::string path = folder + "/" + std::string(prefix) + *suffix;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(fd, path);
    if (errno != EEXIST) return systemError("create", path, errno);
  }
  return systemError("create", folder + "/" + std::string(prefix) + "*", EEXIST);
}

// The source gives up both duties: descriptor -1 stops a second close, and kept stops its
// destructor from deleting the file now owned here.
TempFile::TempFile(TempFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)), kept_(other.kept_) {
  other.fd_ = -1;
  other.kept_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
}

Status TempFile::writeAll(std::string_view data) { return wl::writeAll(fd_, data, path_); }

Status TempFile::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared even when closing failed, so the destructor cannot close a reused descriptor number.
  // Later calls then succeed without doing anything.
  fd_ = -1;
  if (rc != 0) return systemError("write", path_, errno);
  return {};
}

Status TempFile::renameTo(const std::string& target) {
  // Closing first lets a late write error stop the rename while the old target is still intact.
  if (auto s = close(); !s) return s;
  if (::rename(path_.c_str(), target.c_str()) != 0) return systemError("replace", target, errno);
  kept_ = true;
  return {};
}

Result<StagingFolder> StagingFolder::create(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = randomID(8);
    if (!suffix) return suffix.takeError();
    std::string path = parent + "/" + std::string(prefix) + *suffix;
    if (::mkdir(path.c_str(), 0700) == 0) return StagingFolder(path);
    if (errno != EEXIST) return systemError("create", path, errno);
  }
  return systemError("create", parent + "/" + std::string(prefix) + "*", EEXIST);
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

StagingFolder::~StagingFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string tempFolder() {
  const char* t = std::getenv("TMPDIR");
  // An unset, empty or relative value falls back to /tmp. Trailing slashes go, so "/var/tmp//"
  // gives "/var/tmp", while "/" stays.
  if (t != nullptr && t[0] == '/') {
    std::string s = t;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  return "/tmp";
}

}  // namespace wl::provisioning::detail
