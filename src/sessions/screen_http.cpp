// The room's front door on the program's HTTP layer: building and serving a room, the security
// headers, the Host and Origin rules, session tokens, the static page, streamed uploads and
// downloads, and the expiry ticker.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/files.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "http/offload.hpp"
#include "http/server.hpp"
#include "http/simple.hpp"
#include "http/static_files.hpp"
#include "sessions/screen_room.hpp"

namespace wl::sessions {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using http::Exchange;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;

void securityHeaders(bhttp::fields& f) {
  f.set(bhttp::field::cache_control, "private, no-store, no-transform");
  f.set("X-Content-Type-Options", "nosniff");
  f.set("Referrer-Policy", "no-referrer");
  f.set("Content-Security-Policy",
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self' blob:; "
        "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  f.set("Permissions-Policy", "camera=(), microphone=(self), display-capture=(self)");
}

asio::awaitable<void> send(Exchange& ex, int status, std::string body, std::string_view contentType) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  securityHeaders(res.base());
  res.set(bhttp::field::content_type, contentType);
  res.body() = std::move(body);
  res.prepare_payload();
  if (ex.request().method() == bhttp::verb::head) res.body().clear();
  co_await ex.write(res);
}

asio::awaitable<void> send(Exchange& ex, const Reply& r) {
  co_await send(ex, r.status, r.body, r.json ? "application/json" : "text/plain; charset=utf-8");
}

asio::awaitable<void> sendError(Exchange& ex, int status, std::string_view message) {
  co_await send(ex, Reply::error(status, message));
}

// The body of a small JSON request: `gone` when the client went away mid-body, nullopt when it
// is over `limit` (refused unread; the connection closes after the answer).
asio::awaitable<std::optional<std::string>> smallBody(Exchange& ex, std::size_t limit, bool& gone) {
  bool tooLarge = false;
  auto body = co_await ex.readBody(limit, tooLarge);
  gone = !body && !tooLarge;
  co_return body;
}

// A file name as the uploader's "X-File-Name" carries it: percent-decoded as a path segment
// ('+' stays '+'), trimmed, its last path element only.
std::optional<std::string> uploadName(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(raw[i + 2])))
      return std::nullopt;
  }
  std::string name = trim(http::percentDecode(raw, false));
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = trim(name.substr(slash + 1));
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxFileName ||
      name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return std::nullopt;
  return name;
}

// A file created by the upload; deleted unless committed.
struct UploadFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~UploadFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Receives one upload and settles it: the answer is decided after the reservation was given back
// and a refused file deleted (they live in this frame), so a client that retries at once never
// meets its own leftovers.
asio::awaitable<Reply> receiveUpload(Exchange& ex, ScreenRoom& room, const std::string& memberID) {
  auto name = uploadName(ex.request()["X-File-Name"]);
  if (!name) co_return Reply::error(400, "Invalid filename");
  // The answer may come before the body was read: the connection then closes after it.
  if (auto r = room.reserveUpload(); r.status != 200) co_return r;
  bool reserved = true;
  struct Release {
    ScreenRoom& room;
    bool& reserved;
    ~Release() {
      if (reserved) room.releaseUpload();
    }
  } release{room, reserved};

  UploadFile file;
  {
    std::string pattern = room.folder() + "/attachment-XXXXXX";
    file.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (file.fd < 0) co_return Reply::error(410, "Session ended");
    file.path = pattern;
  }

  // The body goes to the file as it arrives, never more than 20 MiB of it.
  auto& parser = ex.parser();
  std::int64_t total = 0;
  bool copied = true;
  if (auto len = parser.content_length(); len && *len > static_cast<std::uint64_t>(kMaxFile)) {
    copied = false;
  } else if (!parser.is_done()) {
    auto header = parser.get().base();
    bhttp::request_parser<bhttp::buffer_body> p(std::move(parser));
    std::vector<char> buf(kChunk);
    while (copied && !p.is_done()) {
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      auto [ec, n] = co_await bhttp::async_read(ex.stream(), ex.buffer(), p, kTuple);
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = buf.size() - p.get().body().size;
      total += static_cast<std::int64_t>(got);
      if (ec || total > kMaxFile || !writeAll(file.fd, buf.data(), got)) copied = false;
    }
    parser.get().base() = std::move(header);
    if (copied) ex.markBodyRead();
  }
  if (!copied) {
    ex.closeAfter();
    co_return Reply::error(413, "Files must be 20 MB or smaller");
  }
  int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) co_return Reply::error(500, "Could not save file");
  auto id = randomID(16);
  if (!id) co_return Reply::error(500, "Try again");
  reserved = false;  // the commit settles the reservation either way
  Reply r = room.commitUpload(memberID, *name, file.path, total, *id);
  file.keep = r.status == 200;
  co_return r;
}

asio::awaitable<void> upload(Exchange& ex, ScreenRoom& room, const std::string& memberID) {
  Reply r = co_await receiveUpload(ex, room, memberID);
  co_await send(ex, r);
}

// RFC 6266 / RFC 8187: a plain quoted name where it is safe ASCII, an encoded one besides.
std::string contentDisposition(const std::string& name) {
  std::string ascii, encoded;
  bool plain = true;
  for (unsigned char c : name) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') plain = false;
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '%') ascii += '_';
    else ascii += static_cast<char>(c);
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  std::string out = "attachment; filename=\"" + ascii + "\"";
  if (!plain) out += "; filename*=UTF-8''" + encoded;
  return out;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `size` bytes. nullopt: serve the whole
// file (no range, or a form this server does not split, such as several ranges, RFC 9110 §14.2);
// an empty pair (0,0) with `unsatisfiable` set: answer 416.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseRange(std::string_view h, std::uint64_t size,
                                                                 bool& unsatisfiable) {
  unsatisfiable = false;
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s, std::uint64_t& v) {
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  std::uint64_t a = 0, b = 0;
  std::string_view first = h.substr(0, dash), last = h.substr(dash + 1);
  if (first.empty()) {
    if (!num(last, b)) return std::nullopt;
    if (b == 0 || size == 0) {
      unsatisfiable = true;
      return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    }
    return std::pair{size - std::min(b, size), size - 1};
  }
  if (!num(first, a)) return std::nullopt;
  if (last.empty()) b = size - 1;
  else if (!num(last, b) || b < a) return std::nullopt;
  if (a >= size) {
    unsatisfiable = true;
    return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  }
  return std::pair{a, std::min(b, size - 1)};
}

std::string httpDate(std::time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view s) {
  std::tm tm{};
  std::string text(s);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

asio::awaitable<void> download(Exchange& ex, ScreenRoom& room, const std::string& fileID) {
  auto a = room.attachment(fileID);
  if (!a) co_return co_await sendError(ex, 404, "404 page not found");
  int fd = ::open(a->path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    co_return co_await sendError(ex, 404, "404 page not found");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto& req = ex.request();
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::string lastModified = httpDate(st.st_mtime);

  bhttp::response<bhttp::buffer_body> res{bhttp::status::ok, 11};
  securityHeaders(res.base());
  res.set(bhttp::field::content_type, "application/octet-stream");
  res.set(bhttp::field::content_disposition, contentDisposition(a->name));
  res.set(bhttp::field::last_modified, lastModified);
  res.set(bhttp::field::accept_ranges, "bytes");

  // RFC 9110 §13.2.2: If-Unmodified-Since, then If-Modified-Since (GET/HEAD), then Range.
  if (auto h = req[bhttp::field::if_unmodified_since]; !h.empty()) {
    if (auto t = parseHttpDate(h); t && st.st_mtime > *t) res.result(bhttp::status::precondition_failed);
  }
  if (res.result() == bhttp::status::ok) {
    if (auto h = req[bhttp::field::if_modified_since]; !h.empty()) {
      if (auto t = parseHttpDate(h); t && st.st_mtime <= *t) res.result(bhttp::status::not_modified);
    }
  }
  std::uint64_t from = 0, count = size;
  if (res.result() == bhttp::status::ok) {
    if (auto h = req[bhttp::field::range]; !h.empty()) {
      bool unsatisfiable = false;
      auto range = parseRange(h, size, unsatisfiable);
      // If-Range with a date other than the file's own turns the range request into a whole one.
      auto ifRange = req[bhttp::field::if_range];
      if (range && !ifRange.empty() && ifRange != lastModified) range.reset();
      if (range && unsatisfiable) {
        res.result(bhttp::status::range_not_satisfiable);
        res.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
      } else if (range) {
        from = range->first;
        count = range->second - range->first + 1;
        res.result(bhttp::status::partial_content);
        res.set(bhttp::field::content_range, "bytes " + std::to_string(range->first) + "-" +
                                                 std::to_string(range->second) + "/" + std::to_string(size));
      }
    }
  }
  bool withBody = res.result() == bhttp::status::ok || res.result() == bhttp::status::partial_content;
  if (!withBody) count = 0;
  res.content_length(count);
  if (req.method() == bhttp::verb::head) count = 0;
  res.keep_alive(ex.keepAlive());
  res.body().data = nullptr;
  res.body().more = count > 0;

  ex.markResponded();
  ex.armWriteTimeout();
  bhttp::response_serializer<bhttp::buffer_body> sr{res};
  auto [hec, hn] = co_await bhttp::async_write_header(ex.stream(), sr, kTuple);
  (void)hn;
  if (hec) {
    ex.closeAfter();
    co_return;
  }
  std::vector<char> buf(kChunk);
  while (count > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buf.size()));
    ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(from));
    if (got <= 0) {  // the file shrank under us: the answer cannot be completed
      ex.closeAfter();
      co_return;
    }
    from += static_cast<std::uint64_t>(got);
    count -= static_cast<std::uint64_t>(got);
    res.body().data = buf.data();
    res.body().size = static_cast<std::size_t>(got);
    res.body().more = count > 0;
    auto [ec, n] = co_await bhttp::async_write(ex.stream(), sr, kTuple);
    (void)n;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      ex.closeAfter();
      co_return;
    }
  }
  if (!sr.is_done()) {
    res.body().data = nullptr;
    res.body().more = false;
    auto [ec, n] = co_await bhttp::async_write(ex.stream(), sr, kTuple);
    (void)n;
    if (ec) ex.closeAfter();
  }
}

const http::StaticFile* staticFile(std::string_view rest, std::string& contentType) {
  if (rest.empty()) {
    contentType = "text/html; charset=utf-8";
    return http::findStatic("/session/index.html");
  }
  if (rest == "app.js") {
    contentType = "text/javascript; charset=utf-8";
    return http::findStatic("/session/app.js");
  }
  if (rest == "style.css") {
    contentType = "text/css; charset=utf-8";
    return http::findStatic("/session/style.css");
  }
  return nullptr;
}

bool isStaticPath(std::string_view rest) { return rest.empty() || rest == "app.js" || rest == "style.css"; }

// The guards run in order; each comment names what it stops.
asio::awaitable<void> route(Exchange& ex, std::shared_ptr<ScreenRoom> room) {
  const auto& req = ex.request();
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));

  // 1. Host must be the room's own loopback address (DNS rebinding; the gateway rewrites Host),
  //    and the path must lie under the unguessable prefix.
  if (req[bhttp::field::host] != room->address() || !path.starts_with(room->prefix()))
    co_return co_await sendError(ex, 404, "404 page not found");

  // 2. A browser request from any other site is refused (cross-site requests with a stolen
  //    token). Through the tunnel the page's origin is the public https host.
  if (auto origin = req.find(bhttp::field::origin); origin != req.end()) {
    std::string_view forwarded = req["X-Forwarded-Host"];
    std::string expected = forwarded.empty() ? "http://" + room->address() : "https://" + std::string(forwarded);
    if (origin->value() != expected) co_return co_await sendError(ex, 403, "Origin not allowed");
  }

  std::string_view rest = path.substr(room->prefix().size());
  if (isStaticPath(rest)) {
    if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head)
      co_return co_await sendError(ex, 405, "Method not allowed");
    std::string type;
    const http::StaticFile* f = staticFile(rest, type);
    if (f == nullptr) co_return co_await sendError(ex, 404, "404 page not found");
    co_return co_await send(ex, 200, std::string(f->data), type);
  }

  // 3. JSON routes need a JSON content type: a cross-site form cannot send one without a
  //    preflight (Fetch's CORS-safelisted types are form and text types only).
  bool post = req.method() == bhttp::verb::post;
  if (post && rest != "upload" && !asciiLower(req[bhttp::field::content_type]).starts_with("application/json"))
    co_return co_await sendError(ex, 415, "JSON required");

  if (rest == "join" && post) {
    bool gone = false;
    auto body = co_await smallBody(ex, kJoinBodyLimit, gone);
    if (gone) co_return;
    Reply r = body ? room->join(*body) : room->join(std::nullopt);
    co_return co_await send(ex, r);
  }

  // 4. Everything else needs a member's session token.
  auto caller = room->authenticate(req["X-Session-Token"]);
  if (!caller) co_return co_await sendError(ex, 401, "Session unavailable. Request to join again.");
  if (rest == "state" && req.method() == bhttp::verb::get) co_return co_await send(ex, room->state(caller->id));
  if (!caller->approved) co_return co_await sendError(ex, 403, "Host approval required");

  if (rest == "action" && post) {
    bool gone = false;
    auto body = co_await smallBody(ex, kActionBodyLimit, gone);
    if (gone) co_return;
    Reply r = body ? room->action(caller->id, *body) : room->action(caller->id, std::nullopt);
    co_return co_await send(ex, r);
  }
  if (rest == "upload" && post) co_return co_await upload(ex, *room, caller->id);
  if (rest.starts_with("file/") && (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head))
    co_return co_await download(ex, *room, std::string(rest.substr(5)));
  if (rest == "native/audio" && req.method() == bhttp::verb::get)
    co_return co_await sendError(ex, 403, "Host only");  // no native presenter can attach in this build
  // "offer" (POST) is the media connection's route; until the media layer answers it, it is unknown.
  co_await sendError(ex, 404, "404 page not found");
}

}  // namespace

Result<std::shared_ptr<ScreenRoom>> ScreenRoom::create(asio::io_context& io, std::string title, ScreenConfig config,
                                                       RoomOptions options) {
  std::shared_ptr<ScreenRoom> room(new ScreenRoom(std::move(title), std::move(config), std::move(options)));
  auto prefixID = randomID(32);
  auto hostToken = randomID(32);
  if (!prefixID || !hostToken) return fail("Could not start the session: the random source failed");
  room->prefix_ = "/r/" + *prefixID + "/";
  room->hostToken_ = *hostToken;

  // The private folder: mode 0700 from mkdtemp, with a lock that marks it as in use.
  auto folder = makeLockedFolder("wayloft-session-", room->options_.tempRoot);
  if (!folder) return fail("Could not create the session folder: " + folder.error().message);
  room->dir_ = folder->path;
  room->lockFd_ = folder->lockFd;

  ScreenMember host;
  host.id = kHostID;
  host.name = "Host";
  host.status = member::kApproved;
  host.slot = 0;
  host.muted = false;
  host.token = *hostToken;
  host.seen = room->now();
  room->members_.push_back(std::move(host));

  http::Limits limits;
  limits.readHeaderTimeout = std::chrono::seconds(5);
  limits.readTimeout = std::chrono::seconds(40);
  limits.writeTimeout = std::chrono::seconds(45);
  limits.idleTimeout = std::chrono::seconds(30);
  limits.headerLimit = 16384;
  std::weak_ptr<ScreenRoom> weak = room;
  auto server = http::Server::listen(io, limits, [weak](Exchange& ex) -> asio::awaitable<void> {
    auto r = weak.lock();
    if (!r) {
      ex.closeAfter();
      co_return co_await sendError(ex, 404, "404 page not found");
    }
    co_await route(ex, std::move(r));
  });
  if (!server) {
    std::error_code ec;
    std::filesystem::remove_all(room->dir_, ec);
    room->dir_.clear();
    return server.takeError();
  }
  room->address_ = (*server)->address();

  // The ticker runs on its own strand, so close() can cancel it from any thread.
  auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(io));
  auto tick = room->options_.timers.tick;
  asio::co_spawn(timer->get_executor(), [weak, timer, tick]() -> asio::awaitable<void> {
    for (;;) {
      timer->expires_after(tick);
      auto [e] = co_await timer->async_wait(kTuple);
      auto r = weak.lock();
      if (e || !r || r->closed()) co_return;
      r->expireNow();
    }
  }, asio::detached);

  room->spawn_ = [](std::function<void()> task) { asio::post(http::blockingPool(), std::move(task)); };
  room->stopServing_ = [srv = *server, timer] {
    srv->close();
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  };
  return room;
}

}  // namespace wl::sessions
