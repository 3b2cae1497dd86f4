#include "http/proxy_relay.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include "http/arrival_read.hpp"
#include "http/sys_calls.hpp"

namespace wl::http::proxy {

asio::awaitable<Uploaded> upload(Exchange& ex, Downstream& down, Upstream& u, std::uint64_t bodyLeft, bool chunked,
                                 BodyPace pace) {
  char* buf = u.copyBuffer();
  // A visitor that sends its body slower than the minimum rate (after a grace period) gives up
  // its turn: the time spent waiting for the visitor may not pass what the bytes received so far
  // allow at that rate. Time spent writing to the origin does not count.
  const bool rated = pace.minRate > 0;
  Downstream visitor{ex, down.timedReads || rated, down.timedWrites};
  std::uint64_t received = 0;
  Duration waited{0};
  auto readBody = [&](auto&& read) -> asio::awaitable<std::tuple<error_code, std::size_t>> {
    auto begin = SteadyClock::now();
    if (rated) {
      auto allowed = pace.grace + Duration(received * 1000 / pace.minRate) - waited;
      ex.stream().expires_after(std::max(allowed, Duration(1)));
    }
    auto result = co_await read();
    if (rated) {
      waited += std::chrono::duration_cast<Duration>(SteadyClock::now() - begin);
      received += std::get<1>(result);
      ex.stream().expires_never();
    }
    co_return result;
  };
  if (!chunked) {
    while (bodyLeft > 0) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft, kCopyBuffer));
      auto [rec, n] = co_await readBody([&] { return visitor.async_read_some(asio::buffer(buf, want), kTuple); });
      if (rec) co_return Uploaded{Uploaded::visitorFailed, rec};
      auto [wec, m] = co_await writeAll(u, asio::buffer(buf, n));
      (void)m;
      if (wec) co_return Uploaded{Uploaded::originFailed, wec};
      bodyLeft -= n;
    }
    co_return Uploaded{};
  }
  bhttp::request_parser<bhttp::buffer_body> bp(std::move(ex.parser()));
  bp.body_limit(boost::none);
  while (!bp.is_done()) {
    bp.get().body().data = buf;
    bp.get().body().size = kCopyBuffer;
    auto [rec, n] = co_await readBody([&] { return bhttp::async_read_some(visitor, ex.buffer(), bp, kTuple); });
    (void)n;
    if (rec && rec != bhttp::error::need_buffer) {
      bool framing = rec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                     rec != bhttp::error::end_of_stream && rec != bhttp::error::partial_message;
      co_return Uploaded{framing ? Uploaded::badBody : Uploaded::visitorFailed, rec};
    }
    std::size_t got = kCopyBuffer - bp.get().body().size;
    error_code wec;
    if (got > 0) {
      ChunkSize line(got);
      std::array<asio::const_buffer, 3> chunk{line.buffer(), asio::buffer(buf, got), asio::buffer(kCrlf)};
      std::tie(wec, std::ignore) = co_await writeAll(u, chunk);
    }
    if (!wec && bp.is_done()) std::tie(wec, std::ignore) = co_await writeAll(u, asio::buffer(kLastChunk));
    if (wec) co_return Uploaded{Uploaded::originFailed, wec};
  }
  co_return Uploaded{};
}

asio::awaitable<void> originSpeaks(Upstream& u) { co_await u.sock.async_wait(tcp::socket::wait_read, kTuple); }

asio::awaitable<error_code> readHead(Upstream& u, ResponseHeadParser& p, bool afterRequest) {
  for (bool first = true;; first = false) {
    if (u.buf.size() > 0) {
      error_code ec;
      auto data = u.buf.data();
      std::size_t used = p.putHead({static_cast<const char*>(data.data()), data.size()}, ec);
      if (p.headDone()) {
        u.buf.consume(used);
        co_return error_code{};
      }
      if (ec != bhttp::error::need_more) co_return ec;
    }
    error_code ec;
    if (u.tls) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await u.async_read_some(u.buf.prepare(kReadSize), kTuple);
      u.buf.commit(ec ? 0 : n);
    } else {
      // Right after a request the answer cannot have come yet: when the last read emptied the
      // socket, this one waits for its next event. Within an answer, the origin's close may be
      // waiting behind the bytes already read: the socket is tried first.
      if (!(first && afterRequest)) forgetEmptied(u.sock);
      std::tie(ec, std::ignore) = co_await readArrival(u.sock, u.buf, kReadSize, Mark::emptied, kTuple);
    }
    if (ec) {
      if (!isEof(ec)) co_return ec;
      co_return make_error_code(u.buf.size() > 0 ? bhttp::error::partial_message : bhttp::error::end_of_stream);
    }
  }
}

void takeArrived(Upstream& u, std::uint64_t length) {
  if (u.tls || length <= u.buf.size() || length - u.buf.size() > kCoalesce) return;
  auto want = static_cast<std::size_t>(length - u.buf.size());
  // One byte more than the body's rest: a read that fills it shows bytes past the end, which keep
  // the connection from the pool. Left in the socket, they could be taken for the next answer:
  // their readiness event may not have been seen yet, so the socket still looks emptied.
  error_code ec;
  std::size_t got = u.sock.read_some(u.buf.prepare(want + 1), ec);
  u.buf.commit(ec ? 0 : got);
}

error_code writeNowOrKeep(tcp::socket* direct, const std::array<asio::const_buffer, 2>& answer, std::string& rest) {
  std::size_t sent = 0;
  error_code wec;
  if (tcp::socket* sock = direct) {
    std::array<iovec, 2> parts;
    for (std::size_t i = 0; i < parts.size(); ++i)
      parts[i] = {const_cast<void*>(answer[i].data()), answer[i].size()};
    msghdr msg{};
    msg.msg_iov = parts.data();
    msg.msg_iovlen = parts.size();
    const long n = sys::sendmsg(sock->native_handle(), &msg, MSG_NOSIGNAL);
    if (n >= 0) sent = static_cast<std::size_t>(n);
    else if (errno != EAGAIN && errno != EWOULDBLOCK) wec = error_code(errno, asio::error::get_system_category());
  }
  if (!wec && sent < asio::buffer_size(answer)) {
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> tail(answer);
    tail.consume(sent);
    rest.resize(asio::buffer_size(tail));
    asio::buffer_copy(asio::buffer(rest), tail);
  }
  return wec;
}

namespace {
// Bodies with at least this much left after what has been read go through a pipe by splice(2).
constexpr std::uint64_t kSpliceFrom = 256 * 1024;

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Moves `left` bytes from the origin's socket to the visitor's through u's pipe, the kernel
// handing pages on without a copy into this process. Both sockets are non-blocking; it waits
// for the origin when the pipe is empty and for the visitor when the pipe cannot be emptied.
// Sockets are looked up after every wait: a close meanwhile (the server's close-all) makes the
// next call fail instead of reaching a reused descriptor. False when either side failed; the
// pipe is then given up, since it may hold bytes of this answer.
asio::awaitable<bool> spliceBody(tcp::socket& to, Upstream& u, std::uint64_t left) {
  std::size_t inPipe = 0;
  bool ok = true;
  while (ok && (left > 0 || inPipe > 0)) {
    bool originDry = left == 0 || inPipe == u.pipeSize;
    if (!originDry) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, u.pipeSize - inPipe));
      ssize_t n = ::splice(u.sock.native_handle(), nullptr, u.pipeWrite, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        inPipe += static_cast<std::size_t>(n);
      } else if (n < 0 && wouldBlock()) {
        originDry = true;
      } else {
        ok = false;  // the origin closed before the end of the body, or failed
        break;
      }
    }
    if (inPipe > 0) {
      ssize_t n = ::splice(u.pipeRead, nullptr, to.native_handle(), nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        inPipe -= static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || !wouldBlock()) {
        ok = false;
        break;
      }
      // The visitor takes no more for now: wait until it does, unless the origin can still fill
      // the pipe meanwhile.
      if (originDry) {
        auto [ec] = co_await to.async_wait(tcp::socket::wait_write, kTuple);
        if (ec) ok = false;
      }
      continue;
    }
    if (originDry) {
      auto [ec] = co_await u.sock.async_wait(tcp::socket::wait_read, kTuple);
      if (ec) ok = false;
    }
  }
  if (!ok) u.dropPipe();
  co_return ok;
}
}  // namespace

asio::awaitable<bool> relayByLength(Downstream& down, Upstream& u, std::uint64_t length) {
  std::uint64_t left = length;
  std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(left, u.buf.size()));
  std::array<asio::const_buffer, 2> bufs{asio::buffer(u.head), asio::buffer(u.buf.data().data(), first)};
  auto [wec, m] = co_await writeAll(down, bufs);
  (void)m;
  bool ok = !wec;
  u.buf.consume(first);
  left -= first;
  // Plain TCP on both sides and no write deadline to keep: the rest of a large body by splice.
  if (ok && left >= kSpliceFrom && u.direct()) {
    if (tcp::socket* to = down.direct(); to && u.spliceReady()) co_return co_await spliceBody(*to, u, left);
  }
  char* buf = u.copyBuffer();
  while (ok && left > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBuffer));
    auto [rec, got] = co_await u.async_read_some(asio::buffer(buf, want), kTuple);
    if (got > 0) {
      auto [wec2, m2] = co_await writeAll(down, asio::buffer(buf, got));
      (void)m2;
      ok = !wec2;
      left -= got;
    }
    if (rec) ok = false;
  }
  co_return ok;
}

asio::awaitable<bool> relayPieces(Downstream& down, Upstream& u, ResponseHeadParser& p, bool upChunked, bool chunkOut,
                                  bool& headSent) {
  char* buf = u.copyBuffer();
  bool ok = true;
  if (u.buf.size() == 0) {
    // Nothing of the body yet: the head goes on at once (an event stream opens with it).
    auto [wec, m] = co_await writeAll(down, asio::buffer(u.head));
    (void)m;
    ok = !wec;
    headSent = true;
  }
  bool done = false;
  while (ok && !done) {
    std::size_t got = 0;
    if (upChunked) {
      // Decoded here and encoded again below, so that the framing is ours; one call decodes on
      // through chunk heads and bodies while there is input and room.
      for (;;) {
        error_code pec = bhttp::error::need_more;
        if (u.buf.size() > 0) {
          auto data = u.buf.data();
          std::size_t n = 0;
          u.buf.consume(
              p.putChunked({static_cast<const char*>(data.data()), data.size()}, buf + got, kCopyBuffer - got, n, pec));
          got += n;
        }
        if (p.done() || got > 0) break;
        if (pec != bhttp::error::need_more) {
          ok = false;
          break;
        }
        auto [rec, n] = co_await u.async_read_some(u.buf.prepare(kReadSize), kTuple);
        if (rec) {
          ok = false;  // the origin ended before the last chunk
          break;
        }
        u.buf.commit(n);
      }
      done = p.done();
    } else if (u.buf.size() > 0) {
      got = asio::buffer_copy(asio::buffer(buf, kCopyBuffer), u.buf.data());
      u.buf.consume(got);
    } else {
      auto [rec, n] = co_await u.async_read_some(asio::buffer(buf, kCopyBuffer), kTuple);
      got = n;
      if (rec) {
        if (isEof(rec)) done = true;
        else ok = false;
      }
    }
    if (!ok) break;
    ChunkSize line(got);
    std::array<asio::const_buffer, 5> out{};
    std::size_t k = 0;
    if (!headSent) out[k++] = asio::buffer(u.head);
    if (got > 0) {
      if (chunkOut) out[k++] = line.buffer();
      out[k++] = asio::buffer(buf, got);
      if (chunkOut) out[k++] = asio::buffer(kCrlf);
    }
    if (done && chunkOut) out[k++] = asio::buffer(kLastChunk);
    if (k == 0) continue;
    auto [wec, m] = co_await writeAll(down, std::span(out.data(), k));
    (void)m;
    headSent = true;
    if (wec) ok = false;
  }
  co_return ok;
}

asio::awaitable<void> pipeUpgraded(Exchange& ex, Downstream& down, Upstream& u) {
  using namespace asio::experimental::awaitable_operators;
  // No deadlines on the pipe: it lasts as long as its two ends want.
  ex.stream().expires_never();
  down.timedReads = down.timedWrites = false;
  auto& socket = ex.stream().socket();
  auto closeBoth = [&] {
    error_code ignored;
    socket.close(ignored);
    u.close();
  };
  if (ex.buffer().size() > 0) {
    auto [ec, n] = co_await writeAll(u, ex.buffer().data());
    if (ec) {
      closeBoth();
      co_return;
    }
    ex.buffer().consume(n);
  }
  auto pump = [&](auto& from, auto& to, char* buf, auto onEof) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf, kCopyBuffer), kTuple);
      if (n > 0) {
        auto [wec, m] = co_await writeAll(to, asio::buffer(buf, n));
        (void)m;
        if (wec) {
          closeBoth();
          co_return;
        }
      }
      if (ec) {
        if (isEof(ec)) onEof();
        else closeBoth();
        co_return;
      }
    }
  };
  auto second = std::make_unique<char[]>(kCopyBuffer);
  auto visitorDone = [&] {
    error_code ignored;
    // TLS has no half close of its own; the protocol on top ends the session there.
    if (!u.tls) u.sock.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto originDone = [&] {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  };
  co_await (pump(down, u, second.get(), visitorDone) && pump(u, down, u.copyBuffer(), originDone));
}

}  // namespace wl::http::proxy
