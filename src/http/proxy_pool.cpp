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
    : io_(io), origin_(origin), opts_(opts) {}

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

std::unique_ptr<Upstream> UpstreamPool::takeIdle(const asio::any_io_executor& here) {
  std::lock_guard lock(mu_);
  auto now = SteadyClock::now();
  // Oldest first: the expired ones are at the front.
  while (!idle_.empty() && now - idle_.front()->idleSince >= opts_.idleTimeout) {
    idle_.front()->close();
    idle_.pop_front();
  }
  auto* context = &asio::query(here, asio::execution::context);
  while (!idle_.empty()) {
    // The newest on this thread's context, else the newest of all.
    auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& u) {
      return &asio::query(u->sock.get_executor(), asio::execution::context) == context;
    });
    const bool elsewhere = it == idle_.rend();
    auto pos = elsewhere ? std::prev(idle_.end()) : std::prev(it.base());
    auto u = std::move(*pos);
    idle_.erase(pos);
    // Checked every time: bytes waiting there were sent before this request, past the end of the
    // last answer, and must not be taken for the answer to this one.
    if (!u->quiet()) {
      u->close();
      continue;
    }
    // One from another thread moves to this one (nothing is pending on an idle connection), so
    // that its readiness is seen by the thread that relays it.
    if (elsewhere && !rehome(*u, here)) {
      u->close();
      continue;
    }
    u->reused = true;
    return u;
  }
  return nullptr;
}

void UpstreamPool::putIdle(std::unique_ptr<Upstream> u) {
  std::lock_guard lock(mu_);
  if (closed_ || opts_.maxIdleConnections == 0) {
    u->close();
    return;
  }
  auto now = SteadyClock::now();
  while (!idle_.empty() &&
         (idle_.size() >= opts_.maxIdleConnections || now - idle_.front()->idleSince >= opts_.idleTimeout)) {
    idle_.front()->close();
    idle_.pop_front();
  }
  u->idleSince = now;
  idle_.push_back(std::move(u));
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

asio::awaitable<bool> UpstreamPool::acquire() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (inUse_ < opts_.maxOriginConnections) {
      ++inUse_;
      co_return true;
    }
    w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    w->timer.expires_after(opts_.originWait);
    waiters_.push_back(w);
  }
  co_await w->timer.async_wait(kTuple);
  std::lock_guard lock(mu_);
  if (w->granted) co_return true;
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
  co_return false;
}

void UpstreamPool::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      --inUse_;
      return;
    }
    // The turn passes on directly, so a newcomer cannot overtake those already waiting.
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  // The timer belongs to the waiter's strand.
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

void UpstreamPool::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& u : idle_) u->close();
  idle_.clear();
}

std::size_t UpstreamPool::idleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace wl::http::proxy
