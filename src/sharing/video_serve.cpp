/*
 * Answers one request for a video collection: `serveVideo` matches the route against the fixed
 * pages, then the catalog, then media. A media route passes through several gates in turn: its
 * parts are checked, the library must report the video as playable, and the extension must have a
 * known type. Only then is a file opened, through `http::offload`, and its descriptor handed to
 * `sendEntity`. The helpers take references into the frame of the waiting coroutine, so each must
 * be awaited where it is called.
 */
#include "sharing/video_serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/offload.hpp"
#include "http/server.hpp"
#include "sharing/share_answer.hpp"
#include "sharing/video_library.hpp"

namespace wl::sharing {

namespace asio = boost::asio;
using http::Exchange;

namespace {

constexpr const char* kJSON = "application/json";

constexpr PageFile kPages[] = {
    {"", "/video/index.html", "text/html; charset=utf-8"},
    {"app.js", "/video/app.js", "text/javascript; charset=utf-8"},
    {"style.css", "/video/style.css", "text/css; charset=utf-8"},
    {"hls.min.js", "/video/hls.min.js", "text/javascript; charset=utf-8"},
};

// Also decides what may be served: nullptr makes `serveVideo` answer 404 before a path is built.
// The last dot counts, so "segment-000000.ts" gives ".ts", and the comparison is case-sensitive.
const char* mediaType(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string_view ext = name.substr(dot);
  if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
  if (ext == ".ts") return "video/mp2t";
  if (ext == ".jpg") return "image/jpeg";
  if (ext == ".vtt") return "text/vtt";
  return nullptr;
}

// The parts of a media route: 2 or 3, none empty, ".", "..", or holding a backslash or NUL.
std::optional<std::vector<std::string_view>> mediaParts(std::string_view rest) {
  // The parts are views into the route's text, which must outlive them. "ab/360/index.m3u8" gives
  // three parts; "ab//x" gives an empty middle one and "ab/" an empty last one, and both are
  // refused below.
  std::vector<std::string_view> parts;
  for (;;) {
    auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The checks come after the whole split, so they cover every part. A NUL matters because `open`
  // takes a C string and would stop there, while the extension was judged on the full name.
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  for (auto p : parts)
    if (p.empty() || p == "." || p == ".." || p.find('\\') != std::string_view::npos ||
        p.find('\0') != std::string_view::npos)
      return std::nullopt;
  return parts;
}

// A produced file, opened without following a link and only when it is a regular file.
struct Produced {
  OpenFile file;
  Entity entity;
};
std::optional<Produced> openProduced(const std::string& path) {
  // O_NOFOLLOW concerns only the last component of the path. O_NONBLOCK keeps the open from
  // hanging when the name belongs to a FIFO with no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  OpenFile f(fd);
  struct stat st{};
  // Asks the open descriptor, not the path, so the size and time belong to the file that is sent
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return Produced{std::move(f), Entity{static_cast<std::int64_t>(st.st_size), "", modSeconds(ns)}};
}

std::string catalogText(const VideoLibrary& lib) {
  // The ordered variant writes "title" before "videos"; the plain json type would sort its keys.
  nlohmann::ordered_json j{{"title", lib.title()}, {"videos", lib.snapshot()}};
  return j.dump() + "\n";
}

asio::awaitable<void> serveOriginal(Exchange& ex, const SharedFile& f) {
  const SharedFile* file = &f;
  auto opened = co_await http::offload([file] { return std::optional<Result<OpenFile>>(openSharedFile(*file)); });
  if (!opened->ok()) co_return co_await sendText(ex, 409, opened->error().message);
  OpenFile open = std::move(opened->value());
  Fields type{{"Content-Type", "video/mp4"}};
  // The size, tag and time come from the shared file's record, not from a new look at the disk.
  Entity entity{f.size, f.etag, modSeconds(f.modNS)};  // named: GCC 12 mishandles temporaries in co_await
  co_await sendEntity(ex, open.fd(), entity, std::move(type));
}

// GCC 12 destroys a string that a coroutine's by-value argument owns twice (the path, or a lambda
// holding it), so only a pointer crosses into offload().
asio::awaitable<void> serveProduced(Exchange& ex, const std::string& path, const char* type) {
  const std::string* where = &path;
  auto produced = co_await http::offload([where] { return openProduced(*where); });
  if (!produced) co_return co_await sendText(ex, 404, kNotFound);
  Fields fields{{"Content-Type", type}};
  co_await sendEntity(ex, produced->file.fd(), produced->entity, std::move(fields));
}

}  // namespace

asio::awaitable<void> serveVideo(VideoLibrary& lib, Exchange& ex, std::string_view route) {
  for (const auto& p : kPages)
    if (route == p.route) co_return co_await sendPage(ex, p);
  if (route == "catalog") {
    Fields type{{"Content-Type", kJSON}};
    std::string body = catalogText(lib);
    co_return co_await sendAnswer(ex, 200, std::move(type), body);
  }
  if (!route.starts_with("media/")) co_return co_await sendText(ex, 404, kNotFound);
  // Drops the six characters of "media/", so "media/ab/poster.jpg" leaves "ab/poster.jpg".
  std::string_view rest = route.substr(6);
  auto parts = mediaParts(rest);
  if (!parts) co_return co_await sendText(ex, 404, kNotFound);
  // Nothing of a video is served before it can be played.
  auto entry = lib.playable((*parts)[0]);
  if (!entry) co_return co_await sendText(ex, 404, kNotFound);
  // Must come before the type lookup, which has no entry for ".mp4". A three-part route ending in
  // "original.mp4" skips this branch and gets 404 there.
  if (parts->size() == 2 && (*parts)[1] == "original.mp4") {
    if (!entry->direct) co_return co_await sendText(ex, 404, kNotFound);
    co_return co_await serveOriginal(ex, *entry->file);
  }
  const char* type = mediaType(parts->back());
  if (type == nullptr) co_return co_await sendText(ex, 404, kNotFound);
  // `rest` can be appended as it stands because `mediaParts` has refused empty and dot parts. The
  // string stays in this frame while `serveProduced` reads it by reference.
  std::string path = lib.dir() + "/" + std::string(rest);
  co_await serveProduced(ex, path, type);
}

}  // namespace wl::sharing
