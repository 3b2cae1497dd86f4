// The connections of one reverse proxy to its origin: dialling (with TLS for https origins),
// the kept-alive ones waiting for reuse, and the turns that bound how many requests are with the
// origin at once. Internal to the reverse proxy.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/proxy.hpp"
#include "http/proxy_stream.hpp"

namespace wl::http::proxy {

// The turns with the origin: at most `max` requests hold one, so slow visitors cannot take every
// descriptor; the others wait in order of arrival. Apart from the pool, whose lanes may keep some
// within a batch and give them back after the pool is gone.
class Turns {
 public:
  explicit Turns(std::size_t max) : max_(max) {}
  // A turn at once, when one is free and nobody waits for one (no suspension, no lock).
  bool tryAcquire();
  // A turn, waiting up to `wait` for one; false when the wait ran out.
  asio::awaitable<bool> acquire(std::chrono::milliseconds wait);
  // Gives n turns back, to those waiting first.
  void release(std::size_t n = 1);
  // Read by the I/O threads on every request: kept on a cache line that changes only as waiters
  // come and go.
  bool nobodyWaits() const { return waiting_.load() == 0; }

 private:
  // A request waiting for its turn; granted under waitMu_.
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  // One more turn when fewer than the maximum are held.
  bool grab();

  const std::size_t max_;
  alignas(64) std::atomic<std::size_t> inUse_{0};    // turns held
  alignas(64) std::atomic<std::size_t> waiting_{0};  // waiters_.size(), read without the lock
  std::mutex waitMu_;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // oldest first
};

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

  // A turn with the origin (Turns), of maxOriginConnections; acquire waits up to originWait.
  asio::awaitable<bool> acquire() { return turns_->acquire(opts_.originWait); }
  bool tryAcquire() { return turns_->tryAcquire(); }
  void release() { turns_->release(); }
  const std::shared_ptr<Turns>& turns() const { return turns_; }

  // Closes the kept-alive connections; later ones are not kept.
  void close();
  bool closed() const { return closed_.load(); }
  std::size_t idleConnections() const;

 private:
  // Kept-alive connections put back by the I/O threads that map to this shard, oldest first. A
  // thread takes from its own shard, whose lock nobody else holds unless its own shard ran dry,
  // so the exchange's hot path shares no lock between threads.
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<std::unique_ptr<Upstream>> idle;
  };
  static constexpr std::size_t kShards = 16;

  asio::awaitable<error_code> connect(Upstream& u);
  // A connection of the shard that is still usable (on `context`'s executor), or null.
  std::unique_ptr<Upstream> takeFrom(Shard& s, const asio::any_io_executor& here, const void* context);
  // Closes the shard's connections idle past the time-out (under its lock).
  void expire(Shard& s, SteadyClock::time_point now);

  asio::io_context& io_;
  const Origin& origin_;
  const ProxyOptions& opts_;
  std::optional<tcp::endpoint> literal_;  // the origin's host when it is an IP address
  std::unique_ptr<ssl::context> tlsContext_;

  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> idleCount_{0};  // over all shards
  std::atomic<bool> closed_{false};
  std::shared_ptr<Turns> turns_;
};

}  // namespace wl::http::proxy
