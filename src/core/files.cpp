/*
 * Replaces files whole, creates folder paths, and manages temporary folders that count as live
 * while a lock is held. The atomic writer fills a temporary file beside its target through the
 * same write loop that callers can use. The two temporary-folder functions work as a pair: one
 * leaves a held flock on ".lock", the other tries that lock to find abandoned folders and delete
 * them.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstdlib>

#include "core/random.hpp"

namespace wl {
namespace {

// "preferences.json" -> "preferences"; leading dots are dropped so the temporary name has one.
std::string stemOf(std::string_view name) {
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  // Only the last extension goes: "a.tar.gz" gives "a.tar", while ".env" has already become "env"
  // and stays so.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status makeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("Cannot create folder: no folder was named");
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" yields "/a", then "/a/b" when find
    // returns npos, which also ends the loop.
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    if (err != EEXIST) return systemError("create folder", path, err);
    struct stat st {};
    // stat follows links, so a symbolic link to a folder counts as a folder; a file in the way
    // fails with ENOTDIR.
    if (::stat(prefix.c_str(), &st) != 0) return systemError("create folder", path, errno);
    if (!S_ISDIR(st.st_mode)) return systemError("create folder", path, ENOTDIR);
  }
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string folder = ".";
  std::string_view name = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = std::string_view(path).substr(slash + 1);
  }
  std::string prefix = (folder == "/" ? "" : folder) + "/." + stemOf(name) + "-";

  std::string temp;
  int fd = -1;
  // Starts as EEXIST so that the loop runs; afterwards only a name clash draws new digits, for at
  // most 16 tries in all, and another error ends it at once.
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && fd < 0 && err == EEXIST; ++attempt) {
    auto random = randomID(8);
    if (!random) return random.takeError();
    temp = prefix + *random;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    err = errno;
  }
  if (fd < 0) return systemError("create a temporary file in", folder, err);

  // The umask may have narrowed the mode given to open(); the caller asked for exactly `mode`.
  Status status;
  if (::fchmod(fd, mode & 07777) != 0) status = systemError("write", temp, errno);
  if (status) status = writeAll(fd, bytes, temp);
  // Without the flush a crash soon after the rename can leave an empty file on ext4 and others
  // that allocate lazily: the rename reaches the disk before the data does.
  if (status && ::fsync(fd) != 0) status = systemError("write", temp, errno);
  // Closes even after an earlier failure but keeps that first error. A close error counts too,
  // because some file systems report delayed write errors only here.
  if (::close(fd) != 0 && status) status = systemError("write", temp, errno);
  if (status && ::rename(temp.c_str(), path.c_str()) != 0) status = systemError("replace", path, errno);
  if (!status) {
    ::unlink(temp.c_str());
    return status;
  }

  // Make the rename itself durable; the file is already in place, so a failure here changes nothing.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

namespace {

std::string tempRoot(const std::string& root) {
  if (!root.empty()) return root;
  std::error_code ec;
  auto t = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : t.string();
}

}  // namespace

Result<LockedFolder> makeLockedFolder(const std::string& prefix, const std::string& root) {
  std::string pattern = tempRoot(root) + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the X's in place, so pattern is the real folder path from here on.
  if (::mkdtemp(pattern.data()) == nullptr) return Error(systemErrorText(errno));
  int fd = ::open((pattern + "/.lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Taken before the cleanup, whose own calls may change errno.
    std::string reason = systemErrorText(errno);
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return Error(reason);
  }
  return LockedFolder{pattern, fd};
}

void removeStaleFolders(const std::string& prefix, const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tempRoot(root), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    std::string lockPath = (entry.path() / ".lock").string();
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool stale = false;
    if (fd >= 0) {
      // The lock belongs to the open file, not the process, so this fresh descriptor is refused
      // even for a folder this same process holds. LOCK_NB makes a held lock an answer instead of
      // a wait.
      stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
    } else {
      auto age = fs::file_time_type::clock::now() - fs::last_write_time(entry.path(), ec);
      // A folder whose time cannot be read is kept.
      stale = !ec && age > std::chrono::minutes(1);
    }
    if (stale) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace wl
