/*
 * Finds embedded web files by exact path, in a table built from embeddedFiles on the first call
 * and kept until the program ends, so the pointers findStatic() hands out stay valid.
 */
#include "http/static_files.hpp"

#include <span>
#include <unordered_map>
#include <utility>

#include "core/mime.hpp"

namespace wl::http {

using EmbeddedEntry = std::pair<std::string_view, std::string_view>;
extern const std::span<const EmbeddedEntry> embeddedFiles;  // generated from web/ at build time

const StaticFile* findStatic(std::string_view path) {
  static const auto table = [] {
    std::unordered_map<std::string_view, StaticFile> t;
    for (const auto& [name, data] : embeddedFiles) t.emplace(name, StaticFile{data, mediaTypeFor(name)});
    return t;
  }();
  auto it = table.find(path);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace wl::http
