// Files written so that readers only ever see the old content or the whole new content, and the
// folders they live in.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/system_error.hpp"

namespace wl {

// Creates `path` and its missing parents, each with `mode` (before the umask), as mkdir -p does.
// Folders that exist keep their permissions. Fails with "Cannot create folder <path>: <reason>".
Status makeFolders(const std::string& path, mode_t mode);

// Replaces the file at `path` with `bytes` in one step: the bytes go to a new temporary file in the
// same folder, named "." + the file name up to its last dot + "-" + random hexadecimal digits
// (".preferences-3f0c…" for "preferences.json"), created exclusively with exactly `mode`, flushed
// to disk, and renamed over `path`. Until the rename `path` keeps its old content; on any failure
// the temporary file is removed and the first error is returned:
//   "Cannot create a temporary file in <folder>: <reason>"
//   "Cannot write <temporary file>: <reason>"
//   "Cannot replace <path>: <reason>"
// The folder must exist (see makeFolders).
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes; fails with
// "Cannot write <path>: <reason>".
Status writeAll(int fd, std::string_view bytes, const std::string& path);

// Private working folders in the temporary folder that a live owner marks with an exclusive
// flock(2) on the folder's ".lock" file, so that the folders a crashed run left behind can be told
// from those of runs (in any process) still going.
//
// Creates root/<prefix>XXXXXX (mode 0700; root empty: the temporary folder) with its held lock.
// Fails with the system's reason; nothing is left behind then.
struct LockedFolder {
  std::string path;
  int lockFd = -1;  // closing it (or the process ending) releases the folder
};
Result<LockedFolder> makeLockedFolder(const std::string& prefix, const std::string& root = "");
// Deletes the <prefix>* folders in root (the temporary folder when empty) whose lock no one holds;
// a folder without a lock file is one caught between its creation and its lock, unless it is
// older than a minute.
void removeStaleFolders(const std::string& prefix, const std::string& root = "");

}  // namespace wl
