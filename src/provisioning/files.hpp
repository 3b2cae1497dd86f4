// File-system steps of the installers: folders, temporary files and staging folders that remove
// themselves unless kept.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/system_error.hpp"

namespace wl::provisioning::detail {

// A new file `folder/prefix<random>` created exclusively with mode 0600; closed and deleted when
// destroyed unless renamed into place.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& folder, std::string_view prefix);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Status writeAll(std::string_view data);
  Status close();
  // Renames the closed file to `target`, replacing it; afterwards nothing is deleted.
  Status renameTo(const std::string& target);

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  bool kept_ = false;
};

// A new folder `parent/prefix<random>` (mode 0700), removed with everything in it when destroyed.
class StagingFolder {
 public:
  static Result<StagingFolder> create(const std::string& parent, std::string_view prefix);
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder();

  const std::string& path() const { return path_; }

 private:
  explicit StagingFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The system's temporary folder ($TMPDIR or /tmp).
std::string tempFolder();

}  // namespace wl::provisioning::detail
