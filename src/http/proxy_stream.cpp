#include "http/proxy_stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/beast/http/error.hpp>

#include "http/arrival_read.hpp"

// Asio's TLS layer is compiled in this one translation unit (the rest of Asio is compiled
// separately in wayloft_asio, which does not carry the TLS parts).
#include <boost/asio/ssl/impl/src.hpp>

namespace wl::http::proxy {

Upstream::~Upstream() {
  leaveLane(*this);
  dropPipe();
}

bool joinLane(Upstream& u, LaneLoop& loop) {
  if (u.lane || u.tls || !u.sock.is_open()) return false;
  auto watch = std::make_unique<OriginWatch>(u, loop);
  if (!joinLoop(u.sock, loop, *watch)) return false;
  u.lane = std::move(watch);
  return true;
}

void leaveLane(Upstream& u) {
  if (!u.lane) return;
  OriginWatch& w = *u.lane;
  leaveLoop(u.sock, w.loop, w);
  w.u = nullptr;
  w.waiter.reset();
  // An event of the current batch may still name the watch: it goes with the batch.
  w.loop.retire(std::shared_ptr<OriginWatch>(std::move(u.lane)));
}

void OriginWatch::read() {
  const long n = readOnLoop(u->sock, u->buf, kReadSize, seen);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  error_code ec;
  if (n == 0) ec = asio::error::eof;
  else if (n < 0) ec = error_code(errno, asio::error::get_system_category());
  arrived(owner, std::move(waiter), ec);
}

bool Upstream::spliceReady() {
  if (pipeRead >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  pipeRead = fds[0];
  pipeWrite = fds[1];
  // A larger pipe moves more per system call; the default of 64 KiB stands when the system's
  // maximum (fs.pipe-max-size) is lower.
  int size = ::fcntl(pipeWrite, F_SETPIPE_SZ, static_cast<int>(kCopyBuffer) * 4);
  if (size < 0) size = ::fcntl(pipeWrite, F_GETPIPE_SZ);
  pipeSize = size > 0 ? static_cast<std::size_t>(size) : 64 * 1024;
  return true;
}

void Upstream::dropPipe() {
  if (pipeRead >= 0) ::close(pipeRead);
  if (pipeWrite >= 0) ::close(pipeWrite);
  pipeRead = pipeWrite = -1;
}

bool Upstream::quiet() {
  // The last answer's read emptied the socket and no event has come since: nothing to look at.
  if (!tls && quietSinceEmptied(sock)) return true;
  char c;
  ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

tcp::socket* nonBlocking(tcp::socket& s) {
  if (!s.non_blocking()) {
    error_code ec;
    s.non_blocking(true, ec);
    if (ec) return nullptr;
  }
  return &s;
}

tcp::socket* Downstream::direct() { return timedWrites ? nullptr : nonBlocking(ex.stream().socket()); }

bool retryable(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

}  // namespace wl::http::proxy
