#include "sharing/file_server.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "http/offload.hpp"
#include "http/server.hpp"
#include "http/simple.hpp"
#include "http/static_files.hpp"
#include "sharing/file_answer.hpp"
#include "sharing/thumbnail.hpp"

namespace wl::sharing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using http::Exchange;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// GCC 12 cannot pass a string literal to a coroutine inside a co_await expression ("array used
// as initializer"), so the texts are named.
constexpr const char* kNotFound = "404 page not found";
constexpr const char* kReadOnly = "Read-only share";
constexpr const char* kJSON = "application/json";
constexpr const char* kJPEG = "image/jpeg";
constexpr const char* kRangeRefused = "Requested range not satisfiable\n";

struct PageFile {
  const char* route;
  const char* path;
  const char* type;
};
constexpr PageFile kPages[] = {
    {"", "/share/index.html", "text/html; charset=utf-8"},
    {"app.js", "/share/app.js", "text/javascript; charset=utf-8"},
    {"style.css", "/share/style.css", "text/css; charset=utf-8"},
};

// Set first on every answer, errors included.
constexpr std::array<std::pair<const char*, const char*>, 4> kCommonHeaders{{
    {"Cache-Control", "private, no-store, no-transform"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
     "worker-src 'self' blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
}};

using Fields = std::vector<std::pair<std::string, std::string>>;

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    default: return "Error";
  }
}

// The status line and header block; Content-Length is `length` unless it is negative (304).
std::string head(const Exchange& ex, int status, const Fields& fields, std::int64_t length) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (auto [name, value] : kCommonHeaders) h.append(name).append(": ").append(value).append("\r\n");
  for (const auto& [name, value] : fields) h.append(name).append(": ").append(value).append("\r\n");
  if (length >= 0) h.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  if (!ex.keepAlive()) h.append("Connection: close\r\n");
  return h.append("\r\n");
}

// One whole answer. HEAD gets the same header without the body.
asio::awaitable<void> send(Exchange& ex, int status, Fields fields, std::string_view body, bool withLength = true) {
  bool isHead = ex.request().method() == bhttp::verb::head;
  std::string h = head(ex, status, fields, withLength ? static_cast<std::int64_t>(body.size()) : -1);
  ex.markResponded();
  ex.armWriteTimeout();
  std::string_view payload = isHead ? std::string_view() : body;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(h.data(), h.size()), asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(ex.stream(), bufs, kTuple);
  (void)n;
  if (ec) ex.closeAfter();
}

asio::awaitable<void> sendText(Exchange& ex, int status, std::string_view message, Fields extra = {}) {
  extra.insert(extra.begin(), {std::string("Content-Type"), std::string("text/plain; charset=utf-8")});
  std::string body = std::string(message) + "\n";
  co_await send(ex, status, std::move(extra), body);
}

// The body from the open file with sendfile(2): the kernel copies from the page cache to the
// socket. The socket is non-blocking; a full send buffer waits for writability on the strand.
asio::awaitable<bool> sendFileBody(Exchange& ex, int fd, std::int64_t offset, std::int64_t length) {
  auto& sock = ex.stream().socket();
  boost::system::error_code ec;
  sock.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t off = static_cast<off_t>(offset);
  std::int64_t left = length, sinceYield = 0;
  while (left > 0) {
    ssize_t n = ::sendfile(sock.native_handle(), fd, &off, static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 21)));
    if (n > 0) {
      left -= n;
      sinceYield += n;
      // A reader as fast as the kernel never fills the buffer: let other connections run.
      if (sinceYield >= (32 << 20)) {
        sinceYield = 0;
        co_await asio::post(ex.stream().get_executor(), asio::use_awaitable);
      }
      continue;
    }
    if (n == 0) co_return false;  // the file got shorter: the answer cannot be completed
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    auto [wec] = co_await sock.async_wait(asio::socket_base::wait_write, kTuple);
    if (wec) co_return false;
  }
  co_return true;
}

std::string field(const Exchange& ex, bhttp::field f) { return std::string(ex.request()[f]); }

// The visitor closed the connection (or the server did): a peek sees the end or an error.
bool visitorGone(Exchange& ex) {
  char c;
  ssize_t n = ::recv(ex.stream().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

struct FileServer::Impl {
  static asio::awaitable<void> serve(FileServer& self, Exchange& ex);
  static asio::awaitable<void> page(Exchange& ex, const char* path, const char* type);
  static asio::awaitable<void> file(FileServer& self, Exchange& ex, const SharedFile& f, int fd);
  static asio::awaitable<void> thumbnail(FileServer& self, Exchange& ex, const SharedFile& f, int fd);
};

FileServer::FileServer(FileShare share) : share_(std::move(share)) {
  catalog_ = nlohmann::ordered_json(share_).dump() + "\n";
}

FileServer::~FileServer() { close(); }

Result<std::shared_ptr<FileServer>> FileServer::start(asio::io_context& io, FileShare share) {
  for (const auto& f : share.files)
    if (auto opened = openSharedFile(f); !opened) return fail(f.name + ": " + opened.error().message);
  std::shared_ptr<FileServer> self(new FileServer(std::move(share)));
  http::Limits limits;
  limits.readHeaderTimeout = std::chrono::seconds(10);
  limits.idleTimeout = std::chrono::seconds(60);
  limits.headerLimit = 16384;
  std::weak_ptr<FileServer> weak = self;
  auto server = http::Server::listen(io, limits, [weak](Exchange& ex) -> asio::awaitable<void> {
    auto s = weak.lock();
    if (!s) {
      ex.closeAfter();
      co_await sendText(ex, 404, kNotFound);
      co_return;
    }
    co_await Impl::serve(*s, ex);
  });
  if (!server) return server.takeError();
  self->server_ = *server;
  self->address_ = self->server_->address();
  return self;
}

void FileServer::close() {
  if (server_) server_->close();
}

asio::awaitable<void> FileServer::Impl::serve(FileServer& self, Exchange& ex) {
  std::string_view target = ex.request().target();
  target = target.substr(0, target.find('?'));
  // Routes are matched on the decoded path, so "%2e%2e" is only ever a name that matches nothing;
  // nothing here maps a path onto the file system.
  std::string path = http::percentDecode(target, false);
  std::string prefix = "/s/" + self.share_.secret + "/";
  if (!path.starts_with(prefix)) co_return co_await sendText(ex, 404, kNotFound);
  auto method = ex.request().method();
  if (method != bhttp::verb::get && method != bhttp::verb::head)
  {
    Fields allow{{"Allow", "GET, HEAD"}};
    co_return co_await sendText(ex, 405, kReadOnly, std::move(allow));
  }
  std::string_view route = std::string_view(path).substr(prefix.size());

  if (self.share_.video) co_return co_await sendText(ex, 404, kNotFound);  // served by its VideoLibrary

  for (const auto& p : kPages)
    if (route == p.route) co_return co_await page(ex, p.path, p.type);
  if (route == "catalog") {
    Fields type{{"Content-Type", kJSON}};
    co_return co_await send(ex, 200, std::move(type), self.catalog_);
  }

  bool isFile = route.starts_with("file/"), isThumb = route.starts_with("thumb/");
  if (!isFile && !isThumb) co_return co_await sendText(ex, 404, kNotFound);
  std::string_view id = route.substr(isFile ? 5 : 6);
  const SharedFile* found = nullptr;
  for (const auto& f : self.share_.files)
    if (f.id == id) found = &f;
  if (found == nullptr) co_return co_await sendText(ex, 404, kNotFound);

  auto opened = co_await http::offload([found] { return std::optional<Result<OpenFile>>(openSharedFile(*found)); });
  if (!opened->ok()) co_return co_await sendText(ex, 409, opened->error().message);
  OpenFile file = std::move(opened->value());
  if (isFile) co_await Impl::file(self, ex, *found, file.fd());
  else co_await Impl::thumbnail(self, ex, *found, file.fd());
}

asio::awaitable<void> FileServer::Impl::page(Exchange& ex, const char* path, const char* type) {
  const http::StaticFile* f = http::findStatic(path);
  if (f == nullptr) co_return co_await sendText(ex, 404, kNotFound);
  Fields fields{{"Content-Type", type}};
  co_await send(ex, 200, std::move(fields), f->data);
}

asio::awaitable<void> FileServer::Impl::file(FileServer&, Exchange& ex, const SharedFile& f, int fd) {
  Entity entity{f.size, f.etag, f.modNS >= 0 ? f.modNS / 1'000'000'000 : (f.modNS - 999'999'999) / 1'000'000'000};
  FileRequest req{ex.request().method() == bhttp::verb::head, field(ex, bhttp::field::range),
                  field(ex, bhttp::field::if_match), field(ex, bhttp::field::if_none_match),
                  field(ex, bhttp::field::if_modified_since), field(ex, bhttp::field::if_unmodified_since),
                  field(ex, bhttp::field::if_range)};
  FilePlan plan = planFileAnswer(entity, req);
  Fields fields{{"Content-Type", "application/octet-stream"},
                {"Content-Disposition", contentDisposition(f.name)},
                {"ETag", f.etag},
                {"Last-Modified", httpDate(entity.modSeconds)},
                {"Accept-Ranges", "bytes"}};
  switch (plan.status) {
    case 304:
      fields.erase(fields.begin());  // RFC 9110 section 15.4.5: no content headers
      co_return co_await send(ex, 304, std::move(fields), {}, false);
    case 412:
      co_return co_await send(ex, 412, std::move(fields), {});
    case 416:
      fields.emplace_back("Content-Range", plan.contentRange);
      fields[0].second = "text/plain; charset=utf-8";
      co_return co_await send(ex, 416, std::move(fields), kRangeRefused);
    default:
      break;
  }
  if (plan.status == 206) fields.emplace_back("Content-Range", plan.contentRange);
  std::string h = head(ex, plan.status, fields, plan.length);
  ex.markResponded();
  ex.armWriteTimeout();
  auto [ec, n] = co_await asio::async_write(ex.stream(), asio::buffer(h), kTuple);
  (void)n;
  if (ec) co_return ex.closeAfter();
  if (req.head || plan.length == 0) co_return;
  if (!co_await sendFileBody(ex, fd, plan.offset, plan.length)) ex.closeAfter();
}

asio::awaitable<void> FileServer::Impl::thumbnail(FileServer& self, Exchange& ex, const SharedFile& f, int fd) {
  if (!f.thumbnail) co_return co_await sendText(ex, 404, kNotFound);
  auto cached = [&]() -> std::shared_ptr<const std::string> {
    std::lock_guard lock(self.thumbMu_);
    auto it = self.thumbCache_.find(f.id);
    return it == self.thumbCache_.end() ? nullptr : it->second;
  };
  if (auto bytes = cached()) {
    Fields type{{"Content-Type", kJPEG}};
    co_return co_await send(ex, 200, std::move(type), *bytes);
  }

  // At most two decodes at once per server; a visitor who leaves while waiting gets nothing.
  asio::steady_timer wait(ex.stream().get_executor());
  for (;;) {
    {
      std::lock_guard lock(self.slotMu_);
      if (self.thumbSlots_ > 0) {
        --self.thumbSlots_;
        break;
      }
    }
    if (visitorGone(ex)) {
      ex.markResponded();
      ex.closeAfter();
      co_return;
    }
    wait.expires_after(std::chrono::milliseconds(25));
    co_await wait.async_wait(kTuple);
  }
  struct Slot {
    FileServer& s;
    ~Slot() {
      std::lock_guard lock(s.slotMu_);
      ++s.thumbSlots_;
    }
  } slot{self};
  auto made = co_await http::offload([fd] { return makeThumbnail(fd); });
  if (!made) co_return co_await sendText(ex, 404, kNotFound);
  auto bytes = std::make_shared<const std::string>(std::move(*made));
  {
    std::lock_guard lock(self.thumbMu_);
    self.thumbCache_[f.id] = bytes;
  }
  Fields type{{"Content-Type", kJPEG}};
  co_await send(ex, 200, std::move(type), *bytes);
}

}  // namespace wl::sharing
