#include "http/server.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/offload.hpp"

namespace wl::http {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void expireIn(beast::tcp_stream& s, Duration d) {
  if (d.count() > 0) s.expires_after(d);
  else s.expires_never();
}

Duration earliest(Duration a, Duration b) {
  if (a.count() == 0) return b;
  if (b.count() == 0) return a;
  return std::min(a, b);
}
}  // namespace

// ---- Connection ----

Connection::Connection(std::shared_ptr<Server> s, tcp::socket sock)
    : server(std::move(s)), stream(std::move(sock)) {
  boost::system::error_code ec;
  remote = stream.socket().remote_endpoint(ec);
}

Connection::~Connection() { server->forget(this); }

void Connection::shutdown() {
  asio::post(stream.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    self->stream.close();
    if (auto hook = std::exchange(self->shutdownHook, nullptr)) hook();
  });
}

// ---- Exchange ----

Exchange::Exchange(std::shared_ptr<Connection> c) : conn_(std::move(c)) {
  parser_.header_limit(static_cast<std::uint32_t>(conn_->server->limits_.headerLimit));
  // Beast refuses a Content-Length over its default body limit (1 MB) while still reading the
  // header; body limits are the handler's to set (readBody), so the header parser has none.
  parser_.body_limit(boost::none);
}

beast::tcp_stream& Exchange::stream() { return conn_->stream; }
beast::flat_buffer& Exchange::buffer() { return conn_->buffer; }
const Limits& Exchange::limits() const { return conn_->server->limits_; }
tcp::endpoint Exchange::remote() const { return conn_->remote; }

void Exchange::armWriteTimeout() { expireIn(stream(), limits().writeTimeout); }

void Exchange::onShutdown(std::function<void()> hook) { conn_->shutdownHook = std::move(hook); }

asio::awaitable<bool> Exchange::writeDone(bool ok) {
  if (!ok) keepAlive_ = false;
  co_return ok;
}

asio::awaitable<std::optional<std::string>> Exchange::readBody(std::size_t limit, bool& tooLarge) {
  tooLarge = false;
  if (parser_.is_done()) co_return std::string();
  if (auto len = parser_.content_length(); len && *len > limit) {
    // Refused unread: the rest of the body is never consumed, so the connection cannot continue.
    tooLarge = true;
    keepAlive_ = false;
    co_return std::nullopt;
  }
  auto header = parser_.get().base();
  bhttp::request_parser<bhttp::string_body> p(std::move(parser_));
  p.body_limit(limit);
  auto [ec, n] = co_await bhttp::async_read(stream(), buffer(), p, kTuple);
  (void)n;
  // The header moved into the body parser; keep it readable through request().
  parser_.get().base() = std::move(header);
  if (ec) {
    keepAlive_ = false;
    if (ec == bhttp::error::body_limit) tooLarge = true;
    co_return std::nullopt;
  }
  bodyRead_ = true;
  co_return std::move(p.get().body());
}

// ---- Server ----

Server::Server(asio::io_context& io, Limits limits, Handler handler)
    : io_(io), limits_(limits), handler_(std::move(handler)), acceptor_(asio::make_strand(io)) {}

Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::listen(asio::io_context& io, Limits limits, Handler handler,
                                               const std::string& host, unsigned short port) {
  std::shared_ptr<Server> s(new Server(io, limits, std::move(handler)));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return fail("Cannot listen on " + host + ": " + ec.message());
  tcp::endpoint ep(addr, port);
  s->acceptor_.open(ep.protocol(), ec);
  if (!ec) s->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor_.bind(ep, ec);
  if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("Cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  s->port_ = s->acceptor_.local_endpoint().port();
  s->address_ = (addr.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(s->port_);
  asio::co_spawn(s->acceptor_.get_executor(), s->acceptLoop(), asio::detached);
  return s;
}

asio::awaitable<void> Server::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(io_), kTuple);
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
      // Out of descriptors or a transient failure: back off briefly instead of spinning.
      asio::steady_timer t(acceptor_.get_executor(), std::chrono::milliseconds(20));
      co_await t.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(self, std::move(sock));
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        c->stream.socket().close(ignored);
        break;
      }
      conns_.emplace(c.get(), c);
    }
    asio::co_spawn(c->stream.get_executor(), serve(c), asio::detached);
  }
}

asio::awaitable<void> Server::serve(std::shared_ptr<Connection> c) {
  bool first = true;
  while (!closed_) {
    if (c->buffer.size() == 0) {
      // Before a request's first byte only the idle time-out applies (the header time-out on
      // the connection's first request, which opens with no idle period).
      expireIn(c->stream, first ? earliest(limits_.readHeaderTimeout, limits_.readTimeout) : limits_.idleTimeout);
      auto [ec, n] = co_await c->stream.async_read_some(c->buffer.prepare(16 * 1024), kTuple);
      if (ec) break;
      c->buffer.commit(n);
    }
    first = false;
    Exchange ex(c);
    ex.started_ = std::chrono::steady_clock::now();
    expireIn(c->stream, earliest(limits_.readHeaderTimeout, limits_.readTimeout));
    // The whole head is usually in the buffer already: parsed here, it costs no trip through the
    // scheduler, which Beast's read takes even when it needs no I/O.
    boost::system::error_code ec;
    c->buffer.consume(ex.parser_.put(c->buffer.data(), ec));
    if (!ex.parser_.is_header_done() && (!ec || ec == bhttp::error::need_more))
      std::tie(ec, std::ignore) = co_await bhttp::async_read_header(c->stream, c->buffer, ex.parser_, kTuple);
    if (ec) {
      bool clientGone = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
      if (!clientGone && (ec == bhttp::error::header_limit || ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())) {
        bool tooLarge = ec == bhttp::error::header_limit;
        bhttp::response<bhttp::string_body> res{
            tooLarge ? bhttp::status::request_header_fields_too_large : bhttp::status::bad_request, 11};
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        res.set(bhttp::field::connection, "close");
        res.body() = tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
        res.prepare_payload();
        expireIn(c->stream, limits_.writeTimeout.count() ? limits_.writeTimeout : std::chrono::seconds(5));
        co_await bhttp::async_write(c->stream, res, kTuple);
      }
      break;
    }
    if (limits_.readTimeout.count() > 0) c->stream.expires_at(ex.started_ + limits_.readTimeout);
    else c->stream.expires_never();
    ex.bodyRead_ = ex.parser_.is_done();
    ex.keepAlive_ = ex.parser_.keep_alive();
    try {
      co_await handler_(ex);
    } catch (const std::exception&) {
      ex.closeAfter();
    }
    if (!ex.responded_) {
      bhttp::response<bhttp::string_body> res{bhttp::status::internal_server_error, 11};
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "Internal server error\n";
      res.prepare_payload();
      ex.closeAfter();
      co_await ex.write(res);
    }
    if (!ex.keepAlive_ || !ex.bodyRead_) break;
  }
  boost::system::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c->stream.socket().close(ignored);
}

void Server::forget(Connection* c) {
  std::lock_guard lock(mu_);
  conns_.erase(c);
}

std::size_t Server::openConnections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void Server::closeConnections() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [raw, weak] : conns_)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->shutdown();
}

void Server::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return;
  }
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  closeConnections();
}

// ---- IoRuntime ----

struct IoRuntime::Threads {
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

IoRuntime::IoRuntime(unsigned n) {
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  threads_ = std::make_unique<Threads>(Threads{asio::make_work_guard(io_), {}});
  for (unsigned i = 0; i < n; ++i) threads_->threads.emplace_back([this] { io_.run(); });
}

IoRuntime::~IoRuntime() { stop(); }

void IoRuntime::stop() {
  if (!threads_) return;
  threads_->guard.reset();
  io_.stop();
  for (auto& t : threads_->threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  threads_.reset();
}

asio::thread_pool& blockingPool() {
  // Never destroyed: blocked work at exit must not hold up the process's end. A handful of
  // threads: more only contend for the pool's queue (16 threads halved request throughput).
  static auto* pool = new asio::thread_pool(8);
  return *pool;
}

}  // namespace wl::http
