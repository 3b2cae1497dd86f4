#include "http/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <tuple>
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

#include "core/text.hpp"
#include "http/arrival_read.hpp"
#include "http/lane_loop.hpp"
#include "http/offload.hpp"

namespace wl::http {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16 * 1024;
// After an answer that leaves request bytes unread, what is still arriving is read and dropped
// for a while before the close: closing a socket with unread data sends a reset, which can make
// the client lose the answer it has not read yet (RFC 9112 §9.6).
constexpr std::chrono::seconds kLinger{2};
constexpr std::size_t kLingerBytes = 1 << 20;

void expireIn(beast::tcp_stream& s, Duration d) {
  if (d.count() > 0) s.expires_after(d);
  else s.expires_never();
}

Duration earliest(Duration a, Duration b) {
  if (a.count() == 0) return b;
  if (b.count() == 0) return a;
  return std::min(a, b);
}

bool isHttpError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// The client went away or was too slow: nobody is left to answer.
bool clientGone(const boost::system::error_code& ec) {
  return !isHttpError(ec) || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
}

using TextAnswer = bhttp::response<bhttp::string_body>;

// An answer the server layer makes itself: one sentence, the server's extra fields, and the close.
TextAnswer layerAnswer(const Limits& limits, bhttp::status status, std::string_view message) {
  TextAnswer res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  for (const auto& [name, value] : limits.extraFields) res.set(name, value);
  res.keep_alive(false);
  res.body() = std::string(message) + "\n";
  res.prepare_payload();
  return res;
}


// Feeds the connection's buffered bytes to the parser, reading more as it needs, until done(p);
// beforeRead() runs before each read (to set the deadline that applies). The parser is fed here,
// in this coroutine, and never inside one of Beast's composed reads: an exception from it would
// unwind the I/O thread that ran the read, not this coroutine.
template <class Parser, class Done, class BeforeRead>
asio::awaitable<boost::system::error_code> feed(Connection& c, Parser& p, Done done, BeforeRead beforeRead) {
  for (;;) {
    boost::system::error_code ec;
    if (c.buffer.size() > 0) {
      std::size_t used = putSafely(p, c.buffer.data(), ec);
      c.buffer.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (done(p)) co_return boost::system::error_code{};
      if (!ec && used > 0 && c.buffer.size() > 0) continue;
    }
    beforeRead();
    auto [rec, n] = co_await c.stream.async_read_some(c.buffer.prepare(kReadSize), kTuple);
    if (rec == asio::error::eof) co_return p.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    if (rec) co_return rec;
    c.buffer.commit(n);
  }
}

// Reads what the client sends next on a kept-alive connection, into the connection's buffer. A
// buffer larger than a request head usually needs is given back while the connection waits, so
// that an idle connection holds little; one that small is kept for the next request.
constexpr std::size_t kKeptWhileIdle = 2048;
asio::awaitable<boost::system::error_code> nextRequest(Connection& c) {
  if (c.buffer.capacity() > kKeptWhileIdle) c.buffer.shrink_to_fit();
  // Not marked emptied: a client may close right after its request, and that close must end
  // the wait at once.
  auto [ec, n] = co_await readArrival(c.stream.socket(), c.buffer, kReadSize, Mark::none, kTuple);
  (void)n;
  co_return ec;
}

// Sets the deadline of the connection's stream, or none. Clearing one costs the timer's lock, so
// it is done only when one may be set.
void setDeadline(Connection& c, std::optional<std::chrono::steady_clock::time_point> at) {
  if (at) {
    c.stream.expires_at(*at);
    c.timed = true;
  } else if (c.timed) {
    c.stream.expires_never();
    c.timed = false;
  }
}

std::int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Ends a connection whose request may not have been read to its end: no more sending, then what
// the client still sends is dropped until it closes, for a bounded time and amount.
asio::awaitable<void> lingerClose(Connection& c) {
  boost::system::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(kLinger);
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    c.buffer.clear();
    auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(kReadSize), kTuple);
    if (ec) break;
    dropped += n;
  }
  c.buffer.clear();
}
}  // namespace

// Framing that cannot be read safely is refused before any handler sees the request, and the
// connection then closes, so no byte of this request can be taken for the next one (request
// smuggling). Beast itself refuses Transfer-Encoding beside Content-Length and disagreeing
// Content-Length values, but reads a request whose final coding is not chunked as one without
// a body.
std::optional<Refusal> framingFault(const bhttp::request_header<>& h) {
  constexpr Refusal bad{bhttp::status::bad_request, "Bad request"};
  std::size_t hosts = 0;
  bool hasCoding = false;
  std::vector<std::string_view> codings;
  for (const auto& f : h) {
    if (f.name() == bhttp::field::host) {
      ++hosts;
    } else if (f.name() == bhttp::field::transfer_encoding) {
      hasCoding = true;
      std::string_view v = f.value();
      while (!v.empty()) {  // a list; empty elements are allowed (RFC 9110 §5.6.1)
        auto comma = v.find(',');
        std::string_view item = trimView(v.substr(0, comma));
        v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
        if (!item.empty()) codings.push_back(item);
      }
    }
  }
  // RFC 9112 §3.2: no Host in an HTTP/1.1 request, or more than one, is 400.
  if (hosts > 1 || (hosts == 0 && h.version() >= 11)) return bad;
  if (!hasCoding) return std::nullopt;
  // RFC 9112 §6.1: Transfer-Encoding in an HTTP/1.0 message is faulty framing.
  if (h.version() < 11) return bad;
  // RFC 9112 §6.3: when chunked is not the final coding the length cannot be known: 400.
  if (codings.empty() || !iequals(codings.back(), "chunked")) return bad;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (iequals(codings[i], "chunked")) return bad;  // chunked twice (RFC 9112 §7)
  }
  // RFC 9112 §6.1: a coding we do not implement (gzip, ...) is 501.
  if (codings.size() > 1) return Refusal{bhttp::status::not_implemented, "Transfer coding not supported"};
  return std::nullopt;
}

// ---- Connection ----

// The visitor's socket on its thread's lane loop, from the connection's first wait on the quick
// lane until it leaves the lane (leaveLane). While it is watched, the seat holds the connection:
// nothing else does while it waits for its next request.
struct VisitorSeat final : LaneLoop::Seat {
  VisitorSeat(LaneLoop& l, Connection& c) : loop(l), conn(c) {}
  LaneLoop& loop;
  Connection& conn;
  std::shared_ptr<Connection> hold;
  bool watched = false;
  bool waiting = false;    // for the next request
  std::uint32_t seen = 0;  // events since the last read that emptied the socket

  void ready(std::uint32_t events) override {
    if (!watched) return;
    seen |= events;
    if (waiting) read();
  }
  void abandon() override {
    watched = waiting = false;
    hold.reset();  // may end the connection, and this seat with it
  }
  void read();
};

void leaveLane(Connection& c) {
  if (!c.seat || !c.seat->watched) return;
  VisitorSeat& seat = *c.seat;
  seat.watched = seat.waiting = false;
  leaveLoop(c.stream.socket(), seat.loop, seat);
  // Callers hold the connection: the seat's hold can go at once, or with the batch.
  seat.loop.retire(std::move(seat.hold));
}

namespace {
// Ends a connection as the end of serve() does.
void endConnection(Connection& c) {
  leaveLane(c);
  boost::system::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c.stream.socket().close(ignored);
}
}  // namespace

void VisitorSeat::read() {
  const long n = readOnLoop(conn.stream.socket(), conn.buffer, kReadSize, seen);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  waiting = false;
  conn.idleUntil.store(0, std::memory_order_relaxed);
  std::shared_ptr<Connection> c = hold;
  if (n <= 0) return endConnection(*c);
  Server& s = *c->server;
  s.laneNext(std::move(c));
}

Connection::Connection(std::shared_ptr<Server> s, tcp::socket sock)
    : server(std::move(s)), stream(std::move(sock)) {
  boost::system::error_code ec;
  remote = stream.socket().remote_endpoint(ec);
}

Connection::~Connection() { server->forget(this); }

void Connection::shutdown() {
  asio::post(stream.get_executor(), [self = shared_from_this()] {
    leaveLane(*self);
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

void Exchange::armWriteTimeout() {
  auto d = limits().writeTimeout;
  setDeadline(*conn_, d.count() > 0 ? std::optional(std::chrono::steady_clock::now() + d) : std::nullopt);
}

void Exchange::onShutdown(std::function<void()> hook) { conn_->shutdownHook = std::move(hook); }

std::shared_ptr<void>& Exchange::handlerState() { return conn_->handlerState; }

std::shared_ptr<void>& Exchange::laneState() { return conn_->laneState; }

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
  p.eager(true);
  auto ec = co_await feed(*conn_, p, [](const auto& q) { return q.is_done(); }, [] {});
  // The header moved into the body parser; keep it readable through request().
  parser_.get().base() = std::move(header);
  if (!ec) {
    bodyRead_ = true;
    co_return std::move(p.get().body());
  }
  keepAlive_ = false;
  if (ec == bhttp::error::body_limit) {
    tooLarge = true;
  } else if (clientGone(ec)) {
    gone_ = true;
  } else {
    // A malformed body (a bad chunk size, an oversized trailer) is the client's fault.
    auto res = layerAnswer(limits(), bhttp::status::bad_request, "Bad request");
    co_await write(res);
  }
  co_return std::nullopt;
}

// ---- Server ----

// The contexts of an IoRuntime, known to each of them as a service, so that a server on one of
// them can spread its connections over all.
class IoThreads : public asio::execution_context::service {
 public:
  struct Shared {
    std::vector<asio::io_context*> contexts;
    std::atomic<std::size_t> next{0};
  };
  using key_type = IoThreads;
  static inline asio::execution_context::id id;
  IoThreads(asio::execution_context& owner, std::shared_ptr<Shared> shared)
      : service(owner), shared_(std::move(shared)) {}
  // For use_service, which may create the service: then it lists no context.
  explicit IoThreads(asio::execution_context& owner) : IoThreads(owner, std::make_shared<Shared>()) {}
  bool empty() const { return shared_->contexts.empty(); }
  // The context for the next connection, in turn.
  asio::io_context& take() {
    auto i = shared_->next.fetch_add(1, std::memory_order_relaxed);
    return *shared_->contexts[i % shared_->contexts.size()];
  }

 private:
  void shutdown() override {}
  std::shared_ptr<Shared> shared_;
};

Server::Server(asio::io_context& io, Limits limits)
    : io_(io), limits_(std::move(limits)), acceptor_(asio::make_strand(io)) {
  if (asio::has_service<IoThreads>(io) && !asio::use_service<IoThreads>(io).empty())
    threads_ = &asio::use_service<IoThreads>(io);
}

// A context run by one thread needs no strand: its handlers never run at once. Any other
// context (a test's, run by several threads) gets one per connection.
asio::any_io_executor Server::connectionExecutor() {
  if (threads_) return threads_->take().get_executor();
  return asio::make_strand(io_);
}

Server::~Server() {
  if (spare_ >= 0) ::close(spare_);
}

Result<std::shared_ptr<Server>> Server::listen(asio::io_context& io, Limits limits, Handler handler,
                                               const std::string& host, unsigned short port) {
  auto s = bind(io, std::move(limits), host, port);
  if (s) (*s)->start(std::move(handler));
  return s;
}

Result<std::shared_ptr<Server>> Server::bind(asio::io_context& io, Limits limits, const std::string& host,
                                             unsigned short port) {
  std::shared_ptr<Server> s(new Server(io, std::move(limits)));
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
  return s;
}

void Server::start(Handler handler, std::shared_ptr<QuickLane> lane) {
  handler_ = std::move(handler);
  // The lane keeps no deadline of its own: it serves only where none applies to a request. Its
  // handlers need no strand: it serves only on the contexts of an IoRuntime, each run by one
  // thread.
  if (threads_ && limits_.readTimeout.count() == 0 && limits_.writeTimeout.count() == 0) lane_ = std::move(lane);
  if (limits_.reserveDescriptor) takeSpare();
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), [](std::exception_ptr) {});
  if (limits_.idleTimeout.count() > 0) asio::co_spawn(acceptor_.get_executor(), sweepLoop(), [](std::exception_ptr) {});
}

// The idle time-out of kept-alive connections, as a sweep over the open connections a few times
// per time-out instead of a timer armed and cancelled around every wait: a wait ends at most an
// eighth of the time-out (and at most a second) late.
asio::awaitable<void> Server::sweepLoop() {
  std::weak_ptr<Server> weak = weak_from_this();
  const Duration period = std::clamp(limits_.idleTimeout / 8, Duration(10), Duration(1000));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(kTuple);
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    self->sweep();
  }
}

void Server::sweep() {
  const auto now = steadyNanos(std::chrono::steady_clock::now());
  std::vector<std::shared_ptr<Connection>> late;
  {
    // A connection being destroyed waits in forget() for this lock: raw stays valid meanwhile.
    std::lock_guard lock(mu_);
    for (auto& [raw, weak] : conns_) {
      auto until = raw->idleUntil.load(std::memory_order_relaxed);
      if (until != 0 && until <= now)
        if (auto c = weak.lock()) late.push_back(std::move(c));
    }
  }
  for (auto& c : late) {
    // Checked again on the connection's own thread: a request may have come in meanwhile.
    asio::post(c->stream.get_executor(), [c, now] {
      auto until = c->idleUntil.load(std::memory_order_relaxed);
      if (until == 0 || until > now) return;
      // Waiting on the lane loop, with no read of the reactor's to cancel.
      if (c->seat && c->seat->waiting) return endConnection(*c);
      boost::system::error_code ignored;
      c->stream.socket().cancel(ignored);
    });
  }
}

void Server::takeSpare() {
  if (spare_ < 0) spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

asio::awaitable<void> Server::acceptLoop() {
  auto self = shared_from_this();
  bool spareGiven = false;  // given up for the next accept: not taken back before it
  for (;;) {
    if (limits_.reserveDescriptor && !std::exchange(spareGiven, false)) takeSpare();
    auto [ec, sock] = co_await acceptor_.async_accept(connectionExecutor(), kTuple);
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
      if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && spare_ >= 0) {
        // Out of descriptors: the spare makes room for the connection that is waiting.
        ::close(spare_);
        spare_ = -1;
        spareGiven = true;
        continue;
      }
      // Out of descriptors or a transient failure: back off briefly instead of spinning.
      asio::steady_timer t(acceptor_.get_executor(), std::chrono::milliseconds(20));
      co_await t.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(self, std::move(sock));
    bool busy = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        c->stream.socket().close(ignored);
        break;
      }
      busy = limits_.maxConnections > 0 && conns_.size() >= limits_.maxConnections;
      conns_.emplace(c.get(), c);
    }
    // An exception that escapes a connection's coroutine ends that connection alone: the frame,
    // and with it the last owner of the socket, is gone when the completion runs.
    if (busy) asio::co_spawn(c->stream.get_executor(), refuseBusy(c), [](std::exception_ptr) {});
    else asio::co_spawn(c->stream.get_executor(), serve(c), [](std::exception_ptr) {});
  }
}

asio::awaitable<void> Server::refuseBusy(std::shared_ptr<Connection> c) {
  auto res = layerAnswer(limits_, bhttp::status::service_unavailable, limits_.busyMessage);
  res.set(bhttp::field::retry_after, "1");
  expireIn(c->stream, limits_.writeTimeout.count() ? limits_.writeTimeout : std::chrono::seconds(5));
  auto [ec, n] = co_await bhttp::async_write(c->stream, res, kTuple);
  (void)n;
  if (!ec) co_await lingerClose(*c);
  boost::system::error_code ignored;
  c->stream.socket().close(ignored);
}

asio::awaitable<void> Server::serve(std::shared_ptr<Connection> c, Resume resume) {
  bool first = resume == Resume::fresh;
  bool linger = false;  // request bytes may be left unread
  while (!closed_) {
    if (resume == Resume::fresh && lane_ && !first) {
      // Kept alive: the lane's wait takes the connection over, with no coroutine of its own.
      laneWait(std::move(c));
      co_return;
    }
    const bool handedOver = std::exchange(resume, Resume::fresh) == Resume::handOver;
    if (c->buffer.size() == 0) {
      boost::system::error_code ec;
      std::size_t n = 0;
      if (first) {
        // The connection's first request opens with no idle period: the header time-out applies
        // from the start.
        expireIn(c->stream, earliest(limits_.readHeaderTimeout, limits_.readTimeout));
        c->timed = true;
        std::tie(ec, n) = co_await c->stream.async_read_some(c->buffer.prepare(kReadSize), kTuple);
        c->buffer.commit(ec ? 0 : n);
      } else {
        // Between requests only the idle time-out applies, kept by the sweep.
        if (limits_.idleTimeout.count() > 0)
          c->idleUntil.store(steadyNanos(std::chrono::steady_clock::now() + limits_.idleTimeout), std::memory_order_relaxed);
        ec = co_await nextRequest(*c);
        c->idleUntil.store(0, std::memory_order_relaxed);
      }
      if (ec) break;
    }
    first = false;
    Exchange ex(c);
    ex.started_ = std::chrono::steady_clock::now();
    // The whole head is usually in the buffer already: parsed at once, it costs no trip through
    // the scheduler, and no deadline needs setting.
    const Duration headDeadline = earliest(limits_.readHeaderTimeout, limits_.readTimeout);
    auto ec = co_await feed(*c, ex.parser_, [](const auto& p) { return p.is_header_done(); }, [&] {
      setDeadline(*c, headDeadline.count() > 0 ? std::optional(ex.started_ + headDeadline) : std::nullopt);
    });
    std::optional<Refusal> refusal;
    if (ec && !clientGone(ec)) {
      if (ec == bhttp::error::header_limit)
        refusal = Refusal{bhttp::status::request_header_fields_too_large, "Request header fields too large"};
      else refusal = Refusal{bhttp::status::bad_request, "Bad request"};
    } else if (!ec) {
      refusal = framingFault(ex.request());
    }
    if (refusal || ec) c->laneState.reset();  // a handed-over exchange ends here
    if (refusal) {
      auto res = layerAnswer(limits_, refusal->status, refusal->message);
      expireIn(c->stream, limits_.writeTimeout.count() ? limits_.writeTimeout : std::chrono::seconds(5));
      auto [wec, n] = co_await bhttp::async_write(c->stream, res, kTuple);
      (void)n;
      linger = !wec;
      break;
    }
    if (ec) break;
    setDeadline(*c, limits_.readTimeout.count() > 0 ? std::optional(ex.started_ + limits_.readTimeout) : std::nullopt);
    ex.bodyRead_ = ex.parser_.is_done();
    ex.keepAlive_ = ex.parser_.keep_alive();
    try {
      if (handedOver) co_await lane_->finish(ex);
      else co_await handler_(ex);
    } catch (const std::exception&) {
      ex.closeAfter();
    }
    if (!ex.responded_ && !ex.gone_) {
      auto res = layerAnswer(limits_, bhttp::status::internal_server_error, "Internal server error");
      ex.closeAfter();
      co_await ex.write(res);
    }
    if (!ex.keepAlive_ || !ex.bodyRead_) {
      linger = ex.responded_ && !ex.gone_ && !ex.bodyRead_;
      break;
    }
  }
  if (linger && !closed_) co_await lingerClose(*c);
  boost::system::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c->stream.socket().close(ignored);
}

void Server::laneWait(std::shared_ptr<Connection> c) {
  if (closed_) return endConnection(*c);
  if (c->buffer.size() > 0) return laneNext(std::move(c));  // pipelined
  if (c->buffer.capacity() > kKeptWhileIdle) c->buffer.shrink_to_fit();
  // Between requests only the idle time-out applies, kept by the sweep; on the lane, from the
  // time of the loop's batch.
  if (limits_.idleTimeout.count() > 0) {
    const auto now = c->seat ? c->seat->loop.now() : std::chrono::steady_clock::now();
    c->idleUntil.store(steadyNanos(now + limits_.idleTimeout), std::memory_order_relaxed);
  }
  if (laneWatch(c)) return;
  auto& sock = c->stream.socket();
  auto& buf = c->buffer;  // taken before the handler takes c
  // The lane's contexts are each run by one thread, as watchPeerClose needs. With the close
  // reported apart, a read that emptied the socket is marked so, and the wait after the answer
  // starts without trying the socket, where it would find nothing; without, not marked, as in
  // nextRequest.
  if (!c->laneMark) c->laneMark = watchPeerClose(sock) ? Mark::emptied : Mark::none;
  const Mark mark = *c->laneMark;  // as sock and buf, before the handler takes c
  readArrival(sock, buf, kReadSize, mark, [c = std::move(c)](boost::system::error_code ec, std::size_t) mutable {
    c->idleUntil.store(0, std::memory_order_relaxed);
    if (ec) return endConnection(*c);
    Server& s = *c->server;
    s.laneNext(std::move(c));
  });
}

bool Server::laneWatch(std::shared_ptr<Connection>& c) {
  if (!c->seat) {
    if (std::exchange(c->laneTried, true)) return false;
    // The lane serves on the contexts of an IoRuntime, each run by its own thread: the calling
    // thread's loop is the connection's.
    LaneLoop* loop = LaneLoop::here(c->stream.get_executor());
    if (!loop) return false;
    c->seat = std::make_unique<VisitorSeat>(*loop, *c);
  }
  VisitorSeat& seat = *c->seat;
  auto& sock = c->stream.socket();
  if (!seat.watched) {
    if (!joinLoop(sock, seat.loop, seat)) return false;
    // What is there already, bytes or the close, the loop reports as the first event.
    seat.watched = true;
    seat.seen = 0;
    seat.hold = c;
    c->laneRemute = false;
  } else if (std::exchange(c->laneRemute, false)) {
    muteReads(sock);
  }
  seat.waiting = true;
  if (seat.seen != 0) seat.read();
  return true;
}

void Server::laneNext(std::shared_ptr<Connection> c) {
  if (closed_) return endConnection(*c);
  bool taken = false;
  try {
    taken = lane_->take(c);
  } catch (const std::exception&) {
    // As a failed handler: this connection alone ends.
    return endConnection(*c);
  }
  if (!taken) resumeServing(std::move(c), Resume::declined);
}

void Server::laneDone(std::shared_ptr<Connection> c, QuickLane::Outcome outcome) {
  switch (outcome) {
    case QuickLane::Outcome::served:
      return laneWait(std::move(c));
    case QuickLane::Outcome::closed:
      return endConnection(*c);
    case QuickLane::Outcome::declined:
      return resumeServing(std::move(c), Resume::declined);
    case QuickLane::Outcome::handOver:
      return resumeServing(std::move(c), Resume::handOver);
  }
}

void Server::resumeServing(std::shared_ptr<Connection> c, Resume resume) {
  leaveLane(*c);
  auto ex = c->stream.get_executor();
  asio::co_spawn(ex, serve(std::move(c), resume), [](std::exception_ptr) {});
}

void QuickLane::done(std::shared_ptr<Connection> c, Outcome outcome) {
  Server& s = *c->server;
  s.laneDone(std::move(c), outcome);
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
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

IoRuntime::IoRuntime(unsigned n) {
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  auto shared = std::make_shared<IoThreads::Shared>();
  for (unsigned i = 0; i < n; ++i) {
    // Each with a concurrency hint of 1: the context is run by one thread, and Asio skips the
    // hand-offs between threads that several would need.
    contexts_.push_back(std::make_unique<Context>());
    shared->contexts.push_back(contexts_.back().get());
  }
  threads_ = std::make_unique<Threads>();
  for (auto& c : contexts_) {
    asio::make_service<IoThreads>(*c, shared);
    // Each context's reactor (its epoll, timer and wake-up descriptors) is made now rather than
    // with its first connection, which may come when the process has no descriptor to spare.
    asio::steady_timer reactor(*c);
    asio::make_service<LaneLoop>(*c, static_cast<unsigned>(threads_->guards.size()));
    threads_->guards.push_back(asio::make_work_guard(*c));
  }
  for (auto& c : contexts_)
    threads_->threads.emplace_back([io = c.get()] {
      LaneLoop::setCurrent(&asio::use_service<LaneLoop>(*io));
      run(*io);
    });
}

IoRuntime::~IoRuntime() {
  stop();
  for (auto& c : contexts_) c->destroyHandlers();
}

void IoRuntime::run(asio::io_context& io) {
  // The last net: an exception thrown by a completion handler unwinds run() on the thread that
  // ran it. Ended there, it would end the process; the operation it belonged to is lost, the
  // rest keeps serving. run() may be called again without restart() after one.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "wayloft: an I/O handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "wayloft: an I/O handler failed\n");
    }
  }
}

void IoRuntime::stop() {
  if (!threads_) return;
  threads_->guards.clear();
  for (auto& c : contexts_) c->stop();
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
