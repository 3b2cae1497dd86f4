#include "http/proxy_stream.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/beast/http/error.hpp>

// Asio's TLS layer is compiled in this one translation unit (the rest of Asio is compiled
// separately in wayloft_asio, which does not carry the TLS parts).
#include <boost/asio/ssl/impl/src.hpp>

namespace wl::http::proxy {

bool Upstream::quiet() {
  char c;
  ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

tcp::socket* Downstream::direct() {
  if (timedWrites) return nullptr;
  auto& s = ex.stream().socket();
  if (!s.non_blocking()) {
    error_code ec;
    s.non_blocking(true, ec);
    if (ec) return nullptr;
  }
  return &s;
}

bool retryable(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

}  // namespace wl::http::proxy
