// The connections of one reverse proxy to its origin: dialling (with TLS for https origins),
// the kept-alive ones waiting for reuse, and the turns that bound how many requests are with the
// origin at once. Internal to the reverse proxy.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/proxy.hpp"
#include "http/proxy_stream.hpp"

namespace wl::http::proxy {

class UpstreamPool {
 public:
  // origin and opts outlive the pool.
  UpstreamPool(asio::io_context& io, const Origin& origin, const ProxyOptions& opts);

  // Resolves an address literal once and sets up TLS for an https origin.
  Status init();

  // A fresh connection on the calling coroutine's executor, connected (and its TLS handshake done) within the dial time-out; null
  // with ec set when that failed.
  asio::awaitable<std::unique_ptr<Upstream>> dial(error_code& ec);
  // A kept-alive connection that is still usable, or null; one on the context of `here` (the
  // visitor's connection) when there is one, so that both sides of the relay stay on one thread.
  std::unique_ptr<Upstream> takeIdle(const asio::any_io_executor& here);
  // Keeps a connection for reuse (or closes it when the pool is closed or full).
  void putIdle(std::unique_ptr<Upstream> u);

  // A turn with the origin: at most maxOriginConnections requests hold one, so slow visitors
  // cannot take every descriptor; the others wait in order of arrival, up to originWait. False
  // when the wait ran out.
  asio::awaitable<bool> acquire();
  void release();

  // Closes the kept-alive connections; later ones are not kept.
  void close();
  std::size_t idleConnections() const;

 private:
  // A request waiting for its turn with the origin; granted under mu_.
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  asio::awaitable<error_code> connect(Upstream& u);

  asio::io_context& io_;
  const Origin& origin_;
  const ProxyOptions& opts_;
  std::optional<tcp::endpoint> literal_;  // the origin's host when it is an IP address
  std::unique_ptr<ssl::context> tlsContext_;

  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Upstream>> idle_;   // oldest first
  std::size_t inUse_ = 0;                        // requests holding a turn (see acquire)
  std::deque<std::shared_ptr<Waiter>> waiters_;  // oldest first
  bool closed_ = false;
};

}  // namespace wl::http::proxy
