// The two sides of a proxied exchange as Asio streams, and the writes the relay is built from.
// Upstream is one connection to the origin (plain or TLS); Downstream is the visitor's connection
// with or without its deadlines. Internal to the reverse proxy.
#pragma once

#include <charconv>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/lane_loop.hpp"
#include "http/proxy_head.hpp"
#include "http/server.hpp"

namespace wl::http::proxy {

namespace ssl = asio::ssl;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Body bytes are copied through a buffer of this size: large enough that a big download costs
// few system calls, allocated once per origin connection and reused while it is kept alive.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// Reads into a connection's own buffer (heads, chunked bodies) ask for this much room.
constexpr std::size_t kReadSize = 16 * 1024;

// An Asio stream that passes each read and write on to one of the streams of Derived, chosen per
// operation: Derived::reader(f) and Derived::writer(f) call f with the stream to use.
template <class Derived>
struct ForwardingStream {
  using executor_type = asio::any_io_executor;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          self().reader([&](auto& s) { s.async_read_some(b, std::move(handler)); });
        },
        token, b);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          self().writer([&](auto& s) { s.async_write_some(b, std::move(handler)); });
        },
        token, b);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

struct Upstream;

// An origin connection on its thread's lane loop (LaneLoop): its reads are the loop's, from the
// quick request that first takes it until it leaves the lane (leaveLane: for the usual path) or
// closes. While an answer is awaited the watch holds the visitor's connection, whose exchange it
// is, and gives it to `arrived` once bytes came (ec clear) or the read failed.
struct OriginWatch final : LaneLoop::Seat {
  OriginWatch(Upstream& up, LaneLoop& l) : Seat(true), u(&up), loop(l) {}
  Upstream* u;  // null once the connection has left the lane
  LaneLoop& loop;
  std::uint32_t seen = 0;  // events since the last read that emptied the socket
  std::shared_ptr<Connection> waiter;
  void (*arrived)(void* owner, std::shared_ptr<Connection> c, error_code ec) = nullptr;
  void* owner = nullptr;

  void ready(std::uint32_t events) override {
    if (!u) return;
    seen |= events;
    if (waiter) read();
  }
  void abandon() override { waiter.reset(); }
  void read();
};

// One connection to the origin, plain or TLS, usable as an Asio stream either way.
struct Upstream : ForwardingStream<Upstream> {
  explicit Upstream(asio::any_io_executor ex) : sock(std::move(ex)) { head.reserve(1024); }
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  tcp::socket sock;                                // the connection (under TLS when tls is set)
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;  // https origins
  beast::flat_buffer buf;                          // read from the origin and not yet used
  std::string head;                                // scratch for serialised headers
  RequestHead request;                             // the request being sent
  ResponseHead response;                           // the answer being read
  std::unique_ptr<char[]> copy;
  SteadyClock::time_point idleSince;
  bool reused = false;
  std::unique_ptr<OriginWatch> lane;  // on the lane loop; null otherwise

  executor_type get_executor() { return sock.get_executor(); }
  template <class F>
  void reader(F&& f) {
    if (tls) f(*tls);
    else f(sock);
  }
  template <class F>
  void writer(F&& f) {
    reader(std::forward<F>(f));
  }

  char* copyBuffer() {
    if (!copy) copy = std::make_unique<char[]>(kCopyBuffer);
    return copy.get();
  }

  // A pipe for moving body bytes from this connection to the visitor's without copying them
  // through user space (splice(2)), made with the first large body and kept with the connection;
  // empty between answers. False when none can be had.
  bool spliceReady();
  void dropPipe();
  int pipeRead = -1, pipeWrite = -1;
  std::size_t pipeSize = 0;

  // The socket for writes without waiting (it is in non-blocking mode); none under TLS.
  tcp::socket* direct() { return tls ? nullptr : &sock; }

  void close() {
    error_code ignored;
    sock.close(ignored);
  }

  // A kept-alive connection is usable only when the origin has neither closed it nor sent
  // anything unasked; one non-blocking peek tells both.
  bool quiet();
};

// Puts a plain origin connection of the calling thread's context on that thread's loop; false
// when it cannot be, and then nothing changed.
bool joinLane(Upstream& u, LaneLoop& loop);
// Takes it off: its reads are the reactor's again.
void leaveLane(Upstream& u);

// `s` in non-blocking mode, for writes that must not wait; null when it cannot be set so.
tcp::socket* nonBlocking(tcp::socket& s);

// The visitor's side of an exchange as an Asio stream. Without a deadline to keep, it works on the
// socket itself: the timed stream arms a timer around every operation.
struct Downstream : ForwardingStream<Downstream> {
  Downstream(Exchange& e, bool reads, bool writes) : ex(e), timedReads(reads), timedWrites(writes) {}

  Exchange& ex;
  bool timedReads;
  bool timedWrites;

  executor_type get_executor() { return ex.stream().get_executor(); }
  template <class F>
  void reader(F&& f) {
    if (timedReads) f(ex.stream());
    else f(ex.stream().socket());
  }
  template <class F>
  void writer(F&& f) {
    if (timedWrites) f(ex.stream());
    else f(ex.stream().socket());
  }

  // The socket for writes without waiting, when no write deadline applies. Asio's own
  // operations are unaffected by its non-blocking mode.
  tcp::socket* direct();
};

// Writes all of `buffers`: at once when the socket takes them, which is the usual case (the
// kernel's send buffer has room for a head and a short body), otherwise the rest by waiting. A
// write that completes at once costs no suspension and no completion handler.
template <class Stream, class Buffers>
asio::awaitable<std::tuple<error_code, std::size_t>> writeAll(Stream& s, const Buffers& buffers) {
  const std::size_t total = asio::buffer_size(buffers);
  std::size_t done = 0;
  if (tcp::socket* sock = s.direct()) {
    error_code ec;
    done = sock->write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      done = 0;
    }
    if (ec || done == total) co_return std::tuple{ec, done};
  }
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(done);
  auto [ec, n] = co_await asio::async_write(s, rest, kTuple);
  co_return std::tuple{ec, done + n};
}

// The line that opens a chunk of n bytes (RFC 9112 §7.1).
struct ChunkSize {
  char text[20];
  std::size_t size = 0;
  explicit ChunkSize(std::size_t n) {
    auto r = std::to_chars(text, text + 16, n, 16);
    r.ptr[0] = '\r';
    r.ptr[1] = '\n';
    size = static_cast<std::size_t>(r.ptr + 2 - text);
  }
  asio::const_buffer buffer() const { return {text, size}; }
};
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The origin closed a connection (TLS included, whose close the origin may skip).
inline bool isEof(const error_code& ec) { return ec == asio::error::eof || ec == ssl::error::stream_truncated; }

// A failure that a kept-alive connection the origin closed meanwhile gives: worth one more try.
bool retryable(const error_code& ec);

}  // namespace wl::http::proxy
