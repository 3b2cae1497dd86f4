/*
 * Runs the HTTP side of a share. start() checks the files, listens, and for a video collection
 * adds the library; each request then goes through Impl::serve, which checks the secret prefix and
 * the method before it picks a route. File and thumbnail routes look up a shared file by id, open
 * it, and lend its descriptor to the handler. Thumbnails also share a cache and a count of free
 * slots, each behind its own mutex.
 */
#include "sharing/file_server.hpp"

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
#include "sharing/file_answer.hpp"
#include "sharing/share_answer.hpp"
#include "sharing/thumbnail.hpp"
#include "sharing/video_library.hpp"
#include "sharing/video_serve.hpp"

namespace wl::sharing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using http::Exchange;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kReadOnly = "Read-only share";
constexpr const char* kJSON = "application/json";
constexpr const char* kJPEG = "image/jpeg";

constexpr PageFile kPages[] = {
    {"", "/share/index.html", "text/html; charset=utf-8"},
    {"app.js", "/share/app.js", "text/javascript; charset=utf-8"},
    {"style.css", "/share/style.css", "text/css; charset=utf-8"},
};

// The visitor closed the connection (or the server did): a peek sees the end or an error.
bool visitorGone(Exchange& ex) {
  char c;
  // Peeking leaves the byte queued for the next read, and MSG_DONTWAIT keeps the call from
  // blocking. Zero means the peer has ended its side; EAGAIN only means that nothing has arrived
  // yet.
  ssize_t n = ::recv(ex.stream().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

// Nested so that the coroutines reach the private members while the header needs no coroutine
// types. They hold plain references, so the caller must keep the server and exchange alive until
// they finish.
struct FileServer::Impl {
  static asio::awaitable<void> serve(FileServer& self, Exchange& ex);
  static asio::awaitable<void> file(FileServer& self, Exchange& ex, const SharedFile& f, int fd);
  static asio::awaitable<void> thumbnail(FileServer& self, Exchange& ex, const SharedFile& f, int fd);
};

FileServer::FileServer(FileShare share) : share_(std::move(share)) {
  // Reads share_, not the parameter, which has been moved from by now.
  catalog_ = nlohmann::ordered_json(share_).dump() + "\n";
}

FileServer::~FileServer() { close(); }

Result<std::shared_ptr<FileServer>> FileServer::start(asio::io_context& io, FileShare share,
                                                      std::optional<VideoSetup> video) {
  if (share.video && !video) video = VideoSetup{findVideoTools(), {}};
  // video holds a value here, since the line above fills it whenever share.video is set.
  if (share.video && (video->tools.ffmpeg.empty() || video->tools.ffprobe.empty()))
    return fail("Install the video encoder from the Video panel first");
  // Only a check: each opened file is dropped again at once, and serve() opens it anew.
  for (const auto& f : share.files)
    if (auto opened = openSharedFile(f); !opened) return fail(f.name + ": " + opened.error().message);
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<FileServer> self(new FileServer(std::move(share)));
  http::Limits limits;
  limits.readHeaderTimeout = std::chrono::seconds(10);
  limits.idleTimeout = std::chrono::seconds(60);
  limits.headerLimit = 16384;
  // The FileServer owns the server that gets this handler; a strong pointer in it would form a
  // cycle, and the destructor would never run.
  std::weak_ptr<FileServer> weak = self;
  auto server = http::Server::listen(io, limits, [weak](Exchange& ex) -> asio::awaitable<void> {
    auto s = weak.lock();
    if (!s) {
      ex.closeAfter();
      co_await sendText(ex, 404, kNotFound);
      co_return;
    }
    // `s` stays in this coroutine's frame, so the FileServer outlives the request even if its last
    // other owner lets go meanwhile.
    co_await Impl::serve(*s, ex);
  });
  if (!server) return server.takeError();
  self->server_ = *server;
  self->address_ = self->server_->address();
  if (self->share_.video) {
    auto library = VideoLibrary::create(self->share_, video->tools, video->limits);
    if (!library) {
      // The server is already listening at this point, so a failed library has to stop it before
      // the error is returned.
      self->server_->close();
      return library.takeError();
    }
    self->video_ = *library;
  }
  return self;
}

void FileServer::close() {
  // Either pointer may be null: the destructor also comes here when listening failed, and file
  // shares have no library.
  if (server_) server_->close();
  if (video_) video_->close();
}

asio::awaitable<void> FileServer::Impl::serve(FileServer& self, Exchange& ex) {
  std::string_view target = ex.request().target();
  // The query is cut off before decoding, so an encoded "%3F" remains part of the path.
  target = target.substr(0, target.find('?'));
  // Routes are matched on the decoded path, so "%2e%2e" is only ever a name that matches nothing;
  // nothing here maps a path onto the file system.
  std::string path = http::percentDecode(target, false);
  // The closing slash makes the secret match as a whole, not as the start of a longer one. A wrong
  // secret gets the same 404 as an unknown route, and gets it before the method is looked at.
  std::string prefix = "/s/" + self.share_.secret + "/";
  if (!path.starts_with(prefix)) co_return co_await sendText(ex, 404, kNotFound);
  auto method = ex.request().method();
  if (method != bhttp::verb::get && method != bhttp::verb::head)
  {
    Fields allow{{"Allow", "GET, HEAD"}};
    co_return co_await sendText(ex, 405, kReadOnly, std::move(allow));
  }
  // A view into `path`, which lives in this frame across every co_await below.
  std::string_view route = std::string_view(path).substr(prefix.size());

  // A video collection's library answers every route itself.
  if (self.video_) co_return co_await serveVideo(*self.video_, ex, route);
  // start() sets video_ only after listening has begun; a request in between gets 404 instead of
  // falling through to the file routes.
  if (self.share_.video) co_return co_await sendText(ex, 404, kNotFound);

  for (const auto& p : kPages)
    if (route == p.route) co_return co_await sendPage(ex, p);
  if (route == "catalog") {
    Fields type{{"Content-Type", kJSON}};
    co_return co_await sendAnswer(ex, 200, std::move(type), self.catalog_);
  }

  bool isFile = route.starts_with("file/"), isThumb = route.starts_with("thumb/");
  if (!isFile && !isThumb) co_return co_await sendText(ex, 404, kNotFound);
  // 5 and 6 are the lengths of "file/" and "thumb/", so "thumb/ab" gives "ab".
  std::string_view id = route.substr(isFile ? 5 : 6);
  const SharedFile* found = nullptr;
  // The pointer stays valid because share_ is not changed after construction. If ids repeat, the
  // last one wins.
  for (const auto& f : self.share_.files)
    if (f.id == id) found = &f;
  if (found == nullptr) co_return co_await sendText(ex, 404, kNotFound);

  auto opened = co_await http::offload([found] { return std::optional<Result<OpenFile>>(openSharedFile(*found)); });
  if (!opened->ok()) co_return co_await sendText(ex, 409, opened->error().message);
  // Kept in this frame until the awaited handler returns; the handlers only borrow the descriptor.
  OpenFile file = std::move(opened->value());
  if (isFile) co_await Impl::file(self, ex, *found, file.fd());
  else co_await Impl::thumbnail(self, ex, *found, file.fd());
}

asio::awaitable<void> FileServer::Impl::file(FileServer&, Exchange& ex, const SharedFile& f, int fd) {
  Entity entity{f.size, f.etag, modSeconds(f.modNS)};
  // A generic type with an attachment disposition makes browsers save the file instead of
  // displaying it.
  Fields fields{{"Content-Type", "application/octet-stream"}, {"Content-Disposition", contentDisposition(f.name)}};
  co_await sendEntity(ex, fd, entity, std::move(fields));
}

asio::awaitable<void> FileServer::Impl::thumbnail(FileServer& self, Exchange& ex, const SharedFile& f, int fd) {
  if (!f.thumbnail) co_return co_await sendText(ex, 404, kNotFound);
  // Copies the shared pointer out under the lock, so the mutex is free while sending and the bytes
  // survive a replaced map entry.
  auto cached = [&]() -> std::shared_ptr<const std::string> {
    std::lock_guard lock(self.thumbMu_);
    auto it = self.thumbCache_.find(f.id);
    return it == self.thumbCache_.end() ? nullptr : it->second;
  };
  if (auto bytes = cached()) {
    Fields type{{"Content-Type", kJPEG}};
    co_return co_await sendAnswer(ex, 200, std::move(type), *bytes);
  }

  // At most two decodes at once per server; a visitor who leaves while waiting gets nothing.
  asio::steady_timer wait(ex.stream().get_executor());
  for (;;) {
    {
      // The inner scope releases the lock before the co_await below, so the mutex is never held
      // while the coroutine is suspended.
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
    // Waiters poll every 25 ms and do not queue, so a later visitor may get a free slot first.
    wait.expires_after(std::chrono::milliseconds(25));
    co_await wait.async_wait(kTuple);
  }
  // Gives the slot back on every way out, including the 404 below and an exception. Without it,
  // two failed decodes would leave later visitors waiting forever.
  struct Slot {
    FileServer& s;
    ~Slot() {
      std::lock_guard lock(s.slotMu_);
      ++s.thumbSlots_;
    }
  } slot{self};
  auto made = co_await http::offload([fd] { return makeThumbnail(fd); });
  // A failure is not cached, so the next request tries again.
  if (!made) co_return co_await sendText(ex, 404, kNotFound);
  auto bytes = std::make_shared<const std::string>(std::move(*made));
  {
    std::lock_guard lock(self.thumbMu_);
    // Entries are never removed, but there is at most one per shared file id.
    self.thumbCache_[f.id] = bytes;
  }
  Fields type{{"Content-Type", kJPEG}};
  co_await sendAnswer(ex, 200, std::move(type), *bytes);
}

}  // namespace wl::sharing
