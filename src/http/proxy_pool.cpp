#include "http/proxy_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>

namespace wl::http::proxy {

UpstreamPool::UpstreamPool(asio::io_context& io, const Origin& origin, const ProxyOptions& opts)
    : io_(io), origin_(origin), opts_(opts), turns_(std::make_shared<Turns>(opts.maxOriginConnections)) {}

Status UpstreamPool::init() {
  error_code ec;
  auto addr = asio::ip::make_address(origin_.host, ec);
  if (!ec) literal_ = tcp::endpoint(addr, origin_.port);
  if (origin_.tls) {
    try {
      tlsContext_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    } catch (const std::exception& e) {
      return fail(std::string("Cannot set up TLS: ") + e.what());
    }
    tlsContext_->set_default_verify_paths(ec);
    if (ec) return fail("Cannot load the system's trusted certificates: " + ec.message());
    tlsContext_->set_verify_mode(ssl::verify_peer);
  }
  return {};
}

namespace {
bool rehome(Upstream& u, const asio::any_io_executor& here) {
  error_code ec;
  auto protocol = u.sock.local_endpoint(ec).protocol();
  if (ec) return false;
  int fd = u.sock.release(ec);
  if (ec) return false;
  // The move keeps the socket object, which a TLS stream refers to.
  u.sock = tcp::socket(here);
  u.sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  u.sock.non_blocking(true, ec);
  return !ec;
}
}  // namespace

namespace {
// The shard of the calling thread: threads are numbered in order of their first use of any pool.
std::size_t threadShard(std::size_t shards) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index % shards;
}
}  // namespace

void UpstreamPool::expire(Shard& s, SteadyClock::time_point now) {
  // Oldest first: the expired ones are at the front.
  auto live = std::find_if(s.idle.begin(), s.idle.end(),
                           [&](const auto& u) { return now - u->idleSince < opts_.idleTimeout; });
  if (live == s.idle.begin()) return;
  for (auto it = s.idle.begin(); it != live; ++it) (*it)->close();
  idleCount_.fetch_sub(static_cast<std::size_t>(live - s.idle.begin()), std::memory_order_relaxed);
  s.idle.erase(s.idle.begin(), live);
}

std::unique_ptr<Upstream> UpstreamPool::takeFrom(Shard& s, const asio::any_io_executor& here, const void* context) {
  for (;;) {
    std::unique_ptr<Upstream> u;
    bool elsewhere = false;
    {
      std::lock_guard lock(s.mu);
      expire(s, SteadyClock::now());
      if (s.idle.empty()) return nullptr;
      // The newest on this thread's context, else the newest of the shard.
      auto it = std::find_if(s.idle.rbegin(), s.idle.rend(), [&](const auto& c) {
        return &asio::query(c->sock.get_executor(), asio::execution::context) == context;
      });
      elsewhere = it == s.idle.rend();
      auto pos = elsewhere ? std::prev(s.idle.end()) : std::prev(it.base());
      u = std::move(*pos);
      s.idle.erase(pos);
      idleCount_.fetch_sub(1, std::memory_order_relaxed);
    }
    // Checked every time: bytes waiting there were sent before this request, past the end of the
    // last answer, and must not be taken for the answer to this one.
    if (!u->quiet()) {
      u->close();
      continue;
    }
    // One from another context moves to this one (nothing is pending on an idle connection), so
    // that its readiness is seen by the thread that relays it.
    if (elsewhere && !rehome(*u, here)) {
      u->close();
      continue;
    }
    u->reused = true;
    return u;
  }
}

std::unique_ptr<Upstream> UpstreamPool::takeIdle(const asio::any_io_executor& here) {
  const void* context = &asio::query(here, asio::execution::context);
  const std::size_t own = threadShard(kShards);
  // This thread's shard first; the others only when it has none.
  for (std::size_t k = 0; k < kShards; ++k) {
    if (idleCount_.load(std::memory_order_relaxed) == 0) return nullptr;
    if (auto u = takeFrom(shards_[(own + k) % kShards], here, context)) return u;
  }
  return nullptr;
}

void UpstreamPool::putIdle(std::unique_ptr<Upstream> u) {
  if (opts_.maxIdleConnections == 0) {
    u->close();
    return;
  }
  Shard& s = shards_[threadShard(kShards)];
  auto now = SteadyClock::now();
  std::lock_guard lock(s.mu);
  // Read under the shard's lock: close() marks the pool closed before it empties the shards, so a
  // connection put here now is either refused or emptied out by it.
  if (closed_.load()) {
    u->close();
    return;
  }
  expire(s, now);
  while (!s.idle.empty() && idleCount_.load(std::memory_order_relaxed) >= opts_.maxIdleConnections) {
    s.idle.front()->close();
    s.idle.erase(s.idle.begin());
    idleCount_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Full with the other threads' connections: this one goes.
  if (idleCount_.load(std::memory_order_relaxed) >= opts_.maxIdleConnections) {
    u->close();
    return;
  }
  u->idleSince = now;
  s.idle.push_back(std::move(u));
  idleCount_.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<error_code> UpstreamPool::connect(Upstream& u) {
  error_code ec;
  if (literal_) {
    std::tie(ec) = co_await u.sock.async_connect(*literal_, kTuple);
  } else {
    tcp::resolver resolver(io_);
    auto [rec, endpoints] = co_await resolver.async_resolve(origin_.host, std::to_string(origin_.port), kTuple);
    if (rec) co_return rec;
    std::tie(ec, std::ignore) = co_await asio::async_connect(u.sock, endpoints, kTuple);
  }
  if (ec) co_return ec;
  u.sock.set_option(tcp::no_delay(true), ec);
  // Reads without waiting are possible too (the relay takes what has arrived of a short body);
  // Asio's own operations are unaffected.
  if (!ec) u.sock.non_blocking(true, ec);
  if (!tlsContext_) co_return error_code{};
  u.tls = std::make_unique<ssl::stream<tcp::socket&>>(u.sock, *tlsContext_);
  // SNI carries host names only, never address literals (RFC 6066 §3).
  if (!literal_) SSL_set_tlsext_host_name(u.tls->native_handle(), origin_.host.c_str());
  u.tls->set_verify_mode(ssl::verify_peer);
  u.tls->set_verify_callback(ssl::host_name_verification(origin_.host));
  std::tie(ec) = co_await u.tls->async_handshake(ssl::stream_base::client, kTuple);
  co_return ec;
}

asio::awaitable<std::unique_ptr<Upstream>> UpstreamPool::dial(error_code& ec) {
  using namespace asio::experimental::awaitable_operators;
  auto here = co_await asio::this_coro::executor;
  auto u = std::make_unique<Upstream>(here);
  asio::steady_timer timer(here, opts_.dialTimeout);
  auto result = co_await (connect(*u) || timer.async_wait(kTuple));
  ec = result.index() == 0 ? std::get<0>(result) : make_error_code(asio::error::timed_out);
  if (ec) {
    u->close();
    co_return nullptr;
  }
  co_return u;
}

bool Turns::grab() {
  std::size_t n = inUse_.load();
  while (n < max_)
    if (inUse_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

bool Turns::tryAcquire() { return waiting_.load() == 0 && grab(); }

asio::awaitable<bool> Turns::acquire(std::chrono::milliseconds wait) {
  if (tryAcquire()) co_return true;
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  w->timer.expires_after(wait);
  {
    std::lock_guard lock(waitMu_);
    waiters_.push_back(w);
    waiting_.fetch_add(1);
    // A turn given back since tryAcquire by a release that saw nobody waiting is taken here:
    // either this sees its decrement, or it sees this waiter (both sequentially consistent).
    if (grab()) {
      waiters_.pop_back();
      waiting_.fetch_sub(1);
      co_return true;
    }
  }
  co_await w->timer.async_wait(kTuple);
  std::lock_guard lock(waitMu_);
  if (w->granted) co_return true;
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
  waiting_.fetch_sub(1);
  co_return false;
}

void Turns::release(std::size_t n) {
  if (n == 0) return;
  inUse_.fetch_sub(n);
  if (waiting_.load() == 0) return;
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(waitMu_);
    // The turns pass on directly, so a newcomer cannot overtake those already waiting.
    while (!waiters_.empty() && grab()) {
      granted.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
      waiting_.fetch_sub(1);
      granted.back()->granted = true;
    }
  }
  // The timer belongs to the waiter's strand.
  for (auto& next : granted) asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

void UpstreamPool::close() {
  closed_.store(true);
  for (auto& s : shards_) {
    std::lock_guard lock(s.mu);
    for (auto& u : s.idle) u->close();
    idleCount_.fetch_sub(s.idle.size(), std::memory_order_relaxed);
    s.idle.clear();
  }
}

std::size_t UpstreamPool::idleConnections() const { return idleCount_.load(std::memory_order_relaxed); }

}  // namespace wl::http::proxy
