/*
 * Writes HTTP/1.1 answers by hand onto an exchange's stream, either as a whole body from memory or
 * as a file sent from an open descriptor. Both kinds build their header block in head(), mark the
 * exchange as responded, arm the write timeout and only then write. sendText and sendPage end in
 * sendAnswer, as do sendEntity's 304, 412 and 416 answers; its other answers write the header
 * first and then stream the planned byte range. A failed or incomplete write ends in closeAfter(),
 * because the client can no longer tell where the answer stops.
 */
#include "sharing/share_answer.hpp"

#include <sys/sendfile.h>

#include <array>
#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/server.hpp"
#include "http/static_files.hpp"

namespace wl::sharing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using http::Exchange;

namespace {

// Completions hand back the error code as a value instead of throwing, so a broken connection
// becomes an ordinary branch after the co_await.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Carries its own line feed because it goes straight to sendAnswer, while sendText adds one
// itself.
constexpr const char* kRangeRefused = "Requested range not satisfiable\n";

// Set first on every answer, errors included.
constexpr std::array<std::pair<const char*, const char*>, 4> kCommonHeaders{{
    {"Cache-Control", "private, no-store, no-transform"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
     "worker-src 'self' blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
}};

// Covers the statuses with a phrase of their own; another number is still sent as it is, followed
// by "Error".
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
  // Values are copied in unescaped, so callers must pass names and values without CR or LF.
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (auto [name, value] : kCommonHeaders) h.append(name).append(": ").append(value).append("\r\n");
  for (const auto& [name, value] : fields) h.append(name).append(": ").append(value).append("\r\n");
  if (length >= 0) h.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  if (!ex.keepAlive()) h.append("Connection: close\r\n");
  return h.append("\r\n");
}

// The body from the open file with sendfile(2): the kernel copies from the page cache to the
// socket. The socket is non-blocking; a full send buffer waits for writability on the strand.
asio::awaitable<bool> sendFileBody(Exchange& ex, int fd, std::int64_t offset, std::int64_t length) {
  // sendfile works on the raw descriptor, past the stream object, so this loop has to handle
  // partial sends, full buffers and errors itself.
  auto& sock = ex.stream().socket();
  boost::system::error_code ec;
  sock.native_non_blocking(true, ec);
  if (ec) co_return false;
  // sendfile advances this variable and leaves the descriptor's own file position alone, so a
  // retry or a partial send resumes at the right byte.
  off_t off = static_cast<off_t>(offset);
  std::int64_t left = length, sinceYield = 0;
  while (left > 0) {
    // At most 2 MiB per call. A 5 MiB range needs at least three calls, and more when the socket
    // buffer takes less.
    ssize_t n = ::sendfile(sock.native_handle(), fd, &off, static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 21)));
    if (n > 0) {
      left -= n;
      sinceYield += n;
      // A reader as fast as the kernel never fills the buffer: let other connections run.
      if (sinceYield >= (32 << 20)) {
        // Reached after 32 MiB without a yield, which is 16 full calls. Waiting on a full buffer
        // does not reset the count.
        sinceYield = 0;
        co_await asio::post(ex.stream().get_executor(), asio::use_awaitable);
      }
      continue;
    }
    if (n == 0) co_return false;  // the file got shorter: the answer cannot be completed
    if (errno == EINTR) continue;
    // EAGAIN only means that the send buffer is full; every other error here ends the transfer,
    // and the caller then closes the connection.
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    auto [wec] = co_await sock.async_wait(asio::socket_base::wait_write, kTuple);
    if (wec) co_return false;
  }
  co_return true;
}

// Copies the value out of the request; an absent header gives empty text, so the plan sees absent
// and empty alike.
std::string field(const Exchange& ex, bhttp::field f) { return std::string(ex.request()[f]); }

}  // namespace

// Plain division rounds toward zero, which would move times before 1970 one second forward.
// Subtracting 999'999'999 first rounds down: -1'500'000'000 becomes -2'499'999'999 and yields -2,
// while 1'500'000'000 yields 1.
std::int64_t modSeconds(std::int64_t modNS) {
  return modNS >= 0 ? modNS / 1'000'000'000 : (modNS - 999'999'999) / 1'000'000'000;
}

// The body is only a view, so its bytes must stay alive until this coroutine finishes; sendText
// keeps them in its own frame while it waits.
asio::awaitable<void> sendAnswer(Exchange& ex, int status, Fields fields, std::string_view body, bool withLength) {
  bool isHead = ex.request().method() == bhttp::verb::head;
  // The length comes from the full body even for HEAD, so HEAD announces the size that GET would
  // send.
  std::string h = head(ex, status, fields, withLength ? static_cast<std::int64_t>(body.size()) : -1);
  ex.markResponded();
  ex.armWriteTimeout();
  std::string_view payload = isHead ? std::string_view() : body;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(h.data(), h.size()), asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(ex.stream(), bufs, kTuple);
  (void)n;
  if (ec) ex.closeAfter();
}

asio::awaitable<void> sendText(Exchange& ex, int status, std::string_view message, Fields extra) {
  // Content-Type goes in front of the extra fields, the same first place that sendEntity expects
  // of its callers.
  extra.insert(extra.begin(), {std::string("Content-Type"), std::string("text/plain; charset=utf-8")});
  std::string body = std::string(message) + "\n";
  co_await sendAnswer(ex, status, std::move(extra), body);
}

asio::awaitable<void> sendPage(Exchange& ex, const PageFile& page) {
  const http::StaticFile* f = http::findStatic(page.path);
  if (f == nullptr) co_return co_await sendText(ex, 404, kNotFound);
  Fields fields{{"Content-Type", page.type}};
  co_await sendAnswer(ex, 200, std::move(fields), f->data);
}

// The descriptor is only borrowed: nothing here closes it, so the caller must keep it open until
// the coroutine ends.
asio::awaitable<void> sendEntity(Exchange& ex, int fd, const Entity& entity, Fields fields) {
  FileRequest req{ex.request().method() == bhttp::verb::head, field(ex, bhttp::field::range),
                  field(ex, bhttp::field::if_match), field(ex, bhttp::field::if_none_match),
                  field(ex, bhttp::field::if_modified_since), field(ex, bhttp::field::if_unmodified_since),
                  field(ex, bhttp::field::if_range)};
  FilePlan plan = planFileAnswer(entity, req);
  if (!entity.etag.empty()) fields.emplace_back("ETag", entity.etag);
  fields.emplace_back("Last-Modified", httpDate(entity.modSeconds));
  fields.emplace_back("Accept-Ranges", "bytes");
  switch (plan.status) {
    case 304:
      // Removes the Content-Type by position, so it must be the first field. ETag and
      // Last-Modified were appended after it and stay.
      fields.erase(fields.begin());  // RFC 9110 section 15.4.5: no content headers
      co_return co_await sendAnswer(ex, 304, std::move(fields), {}, false);
    case 412:
      co_return co_await sendAnswer(ex, 412, std::move(fields), {});
    case 416:
      fields.emplace_back("Content-Range", plan.contentRange);
      // The body is now the refusal text and not the file, so the file's media type in the first
      // field is replaced.
      fields[0].second = "text/plain; charset=utf-8";
      co_return co_await sendAnswer(ex, 416, std::move(fields), kRangeRefused);
    default:
      break;
  }
  if (plan.status == 206) fields.emplace_back("Content-Range", plan.contentRange);
  // Status 200 or 206 shares this path; plan.length is the size of the part to send, not of the
  // whole file.
  std::string h = head(ex, plan.status, fields, plan.length);
  ex.markResponded();
  ex.armWriteTimeout();
  auto [ec, n] = co_await asio::async_write(ex.stream(), asio::buffer(h), kTuple);
  (void)n;
  if (ec) co_return ex.closeAfter();
  // HEAD has its answer already, with the Content-Length of the part it would have received.
  if (req.head || plan.length == 0) co_return;
  // The header has promised plan.length bytes; after a short body the connection cannot carry
  // another answer.
  if (!co_await sendFileBody(ex, fd, plan.offset, plan.length)) ex.closeAfter();
}

}  // namespace wl::sharing
