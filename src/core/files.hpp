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

}  // namespace wl
