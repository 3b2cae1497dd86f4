// Archives and gzip files that the installer tests serve as downloads, made on the spot.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace wl::test {

struct TarEntry {
  enum Kind { file, folder, symlink };
  std::string path;
  Kind kind = file;
  std::string content;       // a file's bytes, or a link's target
  std::int64_t zeros = 0;    // or a file of this many zero bytes, written piecewise
};

// Writes a gzip-compressed (or a plain) tar archive of the entries, in order.
inline void writeTgz(const std::string& path, const std::vector<TarEntry>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    if (e.kind == TarEntry::folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.kind == TarEntry::symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      archive_entry_set_size(entry, e.zeros > 0 ? e.zeros : static_cast<std::int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::file) {
      if (e.zeros > 0) {
        std::string block(1 << 20, '\0');
        for (std::int64_t left = e.zeros; left > 0;) {
          std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
          archive_write_data(a, block.data(), n);
          left -= static_cast<std::int64_t>(n);
        }
      } else {
        archive_write_data(a, e.content.data(), e.content.size());
      }
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Writes `content` (then `zeros` zero bytes) gzip-compressed.
inline void writeGzip(const std::string& path, const std::string& content, std::int64_t zeros = 0) {
  gzFile f = gzopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("gzopen failed");
  gzwrite(f, content.data(), static_cast<unsigned>(content.size()));
  std::string block(1 << 20, '\0');
  for (std::int64_t left = zeros; left > 0;) {
    unsigned n = static_cast<unsigned>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
    gzwrite(f, block.data(), n);
    left -= n;
  }
  gzclose(f);
}

}  // namespace wl::test
