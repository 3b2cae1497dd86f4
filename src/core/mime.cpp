/*
 * Finds a file's media type by looking up its last extension in a single map. The first lookup
 * builds that map from the system table and then the built-in list, and it stays fixed afterwards,
 * so later edits to the system table show only after a restart. Keys are lower case without the
 * dot, and both the loading and the lookup must keep to that form.
 */
#include "core/mime.hpp"

#include <fstream>
#include <sstream>
#include <unordered_map>

#include "core/text.hpp"

namespace wl {
namespace {

// Types the program itself serves, fixed so that pages behave the same whatever the system has.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {"html", "text/html; charset=utf-8"},     {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},       {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},     {"svg", "image/svg+xml"},
    {"png", "image/png"},                     {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},                   {"gif", "image/gif"},
    {"webp", "image/webp"},                   {"ico", "image/vnd.microsoft.icon"},
    {"woff2", "font/woff2"},                  {"m3u8", "application/vnd.apple.mpegurl"},
    {"ts", "video/mp2t"},                     {"m4s", "video/iso.segment"},
    {"mp4", "video/mp4"},                     {"m4v", "video/x-m4v"},
    {"webm", "video/webm"},                   {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},              {"vtt", "text/vtt; charset=utf-8"},
    {"pdf", "application/pdf"},               {"zip", "application/zip"},
    {"mp3", "audio/mpeg"},                    {"wav", "audio/wav"},
    {"xml", "text/xml; charset=utf-8"},       {"wasm", "application/wasm"},
};

std::unordered_map<std::string, std::string> loadTable() {
  std::unordered_map<std::string, std::string> table;
  // A file that cannot be opened yields no lines, which leaves just the built-in types.
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    while (fields >> ext) {
      std::string key = asciiLower(ext);
      // emplace keeps the first type when the table lists an extension twice.
      if (type.starts_with("text/")) table.emplace(key, type + "; charset=utf-8");
      else table.emplace(key, type);
    }
  }
  // Assignment replaces what the system table gave, so this loop must come last for the built-in
  // types to win. Their keys are not lowered here and must be written in lower case.
  for (auto [ext, type] : kBuiltIn) table[std::string(ext)] = std::string(type);
  return table;
}

}  // namespace

std::string mediaTypeFor(std::string_view fileName) {
  static const auto table = loadTable();
  // The folders go first, so that the dot in "v1.2/README" is not taken for the start of an
  // extension.
  auto slash = fileName.find_last_of('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  auto dot = fileName.find_last_of('.');
  // No dot, or nothing after it as in "notes.", means no extension.
  if (dot == std::string_view::npos || dot + 1 == fileName.size()) return "application/octet-stream";
  auto it = table.find(asciiLower(fileName.substr(dot + 1)));
  return it == table.end() ? "application/octet-stream" : it->second;
}

}  // namespace wl
