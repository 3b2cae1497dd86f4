// The one HTTP/1.1 server layer of the program: a loopback listener, one coroutine per
// connection, per-server limits, a registry of open connections and close() from any thread.
// Handlers see the connection through an Exchange, so a handler can answer with a string, stream
// a body, or take the connection over after a protocol upgrade.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/result.hpp"

namespace wl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Duration = std::chrono::milliseconds;

// Zero durations mean "no time-out".
struct Limits {
  Duration readHeaderTimeout{0};  // from the first byte of a request to the end of its header
  Duration readTimeout{0};        // from the first byte of a request to the end of its body
  Duration writeTimeout{0};       // each response write
  Duration idleTimeout{0};        // waiting for the next request on a kept-alive connection
  std::size_t headerLimit = 1 << 20;
  // Open connections at most (0: no cap). A connection over the cap is answered 503 with
  // `busyMessage` and closed without its request being read, so one server cannot take every
  // descriptor of the process.
  std::size_t maxConnections = 0;
  std::string busyMessage = "Too many connections, try again later";
  // Keep one spare descriptor: when the process runs out of descriptors (EMFILE), it is given up
  // to take the waiting connection, so this server stays reachable while others have eaten the
  // rest. Meant for the control server.
  bool reserveDescriptor = false;
  // Fields added to every answer the server layer makes itself (400, 431, 501, 500, 503), such as
  // the security headers that a server's handler puts on all of its own answers.
  std::vector<std::pair<std::string, std::string>> extraFields;
};

// Feeds buffered bytes to a Beast parser. Beast's field store throws std::length_error for a
// field of 64 KiB or more (its offsets are 16 bits); that comes back here as header_limit, so
// that callers answer 431 (or 502) instead of the exception unwinding an I/O thread.
template <class Parser, class Buffers>
std::size_t putSafely(Parser& p, const Buffers& b, boost::system::error_code& ec) {
  try {
    return p.put(b, ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  } catch (const std::exception&) {
    ec = bhttp::error::bad_value;
  }
  return 0;
}

// Why the server layer refuses a request head it has parsed: framing that cannot be read safely.
struct Refusal {
  bhttp::status status;
  std::string_view message;
};
std::optional<Refusal> framingFault(const bhttp::request_header<>& h);

class Server;
struct Connection;
enum class Mark;  // arrival_read.hpp
class IoThreads;
struct VisitorSeat;  // server.cpp

class Exchange {
 public:
  using HeaderParser = bhttp::request_parser<bhttp::empty_body>;

  const bhttp::request_header<>& request() const { return parser_.get().base(); }
  HeaderParser& parser() { return parser_; }
  beast::tcp_stream& stream();
  beast::flat_buffer& buffer();
  const Limits& limits() const;
  tcp::endpoint remote() const;

  // Reads the whole body, refusing more than `limit` bytes: nullopt with tooLarge set when the
  // body is over the limit (the connection then closes after the answer); nullopt when the client
  // went away, or when the body was malformed (a bad chunk, a huge trailer), which has then been
  // answered 400 (responded() is true).
  asio::awaitable<std::optional<std::string>> readBody(std::size_t limit, bool& tooLarge);

  // Writes a complete message under the write time-out; keep-alive follows the request unless
  // the exchange was told to close. False when the write failed.
  template <class Body, class Fields>
  asio::awaitable<bool> write(bhttp::response<Body, Fields>& res);

  // The connection ends after this exchange.
  void closeAfter() { keepAlive_ = false; }
  bool keepAlive() const { return keepAlive_; }
  bool responded() const { return responded_; }
  void markResponded() { responded_ = true; }
  // A handler that consumed the body itself (streaming) says so, or the connection closes after.
  void markBodyRead() { bodyRead_ = true; }
  // Sets the write deadline on the stream (or none), for handlers that write piecewise.
  void armWriteTimeout();
  // Runs on the connection's strand right after the server closes the connection (close,
  // closeConnections), so that work tied to it, such as a proxy's origin connection, ends too.
  // Pass nullptr to clear it; it must be cleared before the exchange ends.
  void onShutdown(std::function<void()> hook);
  // What the handler keeps with the connection from one request to the next (null at first);
  // it lives as long as the connection.
  std::shared_ptr<void>& handlerState();
  // What a quick lane left with the connection for finish() (null otherwise).
  std::shared_ptr<void>& laneState();

 private:
  friend class Server;
  explicit Exchange(std::shared_ptr<Connection> c);
  asio::awaitable<bool> writeDone(bool ok);
  std::shared_ptr<Connection> conn_;
  HeaderParser parser_;
  bool keepAlive_ = true;
  bool responded_ = false;
  bool bodyRead_ = false;  // the request's body has been consumed (or it had none)
  bool gone_ = false;      // the client went away (or timed out) while its request was read
  std::chrono::steady_clock::time_point started_;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

// A handler's quick lane: the common request on a kept-alive connection served straight from the
// connection's buffer by callbacks of the reactor, with no coroutine, no Exchange and no parsed
// field store. The connection waits for its requests the same way in between. Whatever the lane
// does not take goes the usual way.
class QuickLane {
 public:
  enum class Outcome {
    declined,  // nothing was done: the request is still in the buffer, for the usual path
    served,    // answered; the connection goes on
    closed,    // answered (or the visitor is gone); the connection ends
    handOver,  // begun: the request is still in the buffer, and finish() completes the exchange
  };
  virtual ~QuickLane() = default;
  // Runs on the connection's executor with the bytes of a request at the start of c->buffer, when
  // no deadline of the server layer applies (a kept-alive connection of a server without read
  // or write time-outs). False: declined. True: taken, and done() is called once it has ended,
  // on the connection's executor (as a rule from the completion of a read; from within take()
  // only if the answer was there before the request went out).
  virtual bool take(const std::shared_ptr<Connection>& c) = 0;
  // Completes an exchange handed over, once the server has read the request's head into the
  // exchange. What take() left with the connection for it is in ex.laneState().
  virtual asio::awaitable<void> finish(Exchange& ex) = 0;

 protected:
  // The end of a request that take() took (served, closed or handOver; declined before anything
  // was sent).
  static void done(std::shared_ptr<Connection> c, Outcome outcome);
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Listens on host:port (port 0: chosen by the system) and serves in the background.
  static Result<std::shared_ptr<Server>> listen(asio::io_context& io, Limits limits, Handler handler,
                                                const std::string& host = "127.0.0.1", unsigned short port = 0);
  // Binds and listens but accepts nothing until start(): for a handler that needs the address.
  // Connections made meanwhile wait in the kernel's queue.
  static Result<std::shared_ptr<Server>> bind(asio::io_context& io, Limits limits,
                                              const std::string& host = "127.0.0.1", unsigned short port = 0);
  // Starts accepting with this handler, and with a quick lane beside it when given; once only.
  void start(Handler handler, std::shared_ptr<QuickLane> lane = nullptr);
  ~Server();

  // "127.0.0.1:port".
  const std::string& address() const { return address_; }
  unsigned short port() const { return port_; }

  // Ends the listener and every open connection at once; safe from any thread, idempotent.
  void close();
  // Closes every open connection but keeps listening.
  void closeConnections();
  bool closed() const { return closed_.load(); }
  std::size_t openConnections() const;

 private:
  friend struct Connection;
  friend class Exchange;
  friend class QuickLane;
  friend struct VisitorSeat;
  Server(asio::io_context& io, Limits limits);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> sweepLoop();
  void sweep();
  asio::any_io_executor connectionExecutor();
  // How a connection's coroutine begins: with its first request, or with one the lane left to
  // it (declined, or handed over once begun).
  enum class Resume { fresh, declined, handOver };
  asio::awaitable<void> serve(std::shared_ptr<Connection> c, Resume resume = Resume::fresh);
  // The quick lane's side of a connection: waiting for the next request, offering it to the
  // lane, and back to the coroutine for what the lane does not take.
  void laneWait(std::shared_ptr<Connection> c);
  // The wait on the thread's lane loop, where there is one: false where the connection cannot be
  // watched there, and then the reactor waits.
  bool laneWatch(std::shared_ptr<Connection>& c);
  void laneNext(std::shared_ptr<Connection> c);
  void laneDone(std::shared_ptr<Connection> c, QuickLane::Outcome outcome);
  void resumeServing(std::shared_ptr<Connection> c, Resume resume);
  asio::awaitable<void> refuseBusy(std::shared_ptr<Connection> c);
  void forget(Connection* c);
  void takeSpare();

  asio::io_context& io_;
  Limits limits_;
  Handler handler_;
  std::shared_ptr<QuickLane> lane_;
  tcp::acceptor acceptor_;
  std::string address_;
  unsigned short port_ = 0;
  std::atomic<bool> closed_{false};
  // Set when io_ belongs to an IoRuntime: its contexts, one thread each, take the connections in
  // turn, and a connection needs no strand.
  IoThreads* threads_ = nullptr;
  int spare_ = -1;  // the reserved descriptor (reserveDescriptor), touched on the acceptor's strand
  mutable std::mutex mu_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns_;
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<Server> s, tcp::socket sock);
  ~Connection();
  void shutdown();  // posted onto the connection's strand

  std::shared_ptr<Server> server;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  tcp::endpoint remote;
  std::function<void()> shutdownHook;  // touched only on the connection's strand
  std::shared_ptr<void> handlerState;   // Exchange::handlerState()
  std::shared_ptr<void> laneState;      // Exchange::laneState()
  // While the connection waits for its next request: when that wait ends (steady clock, in
  // nanoseconds; 0 while it is not waiting). The server's periodic sweep ends waits past it, so
  // that a kept-alive connection costs no timer per request.
  std::atomic<std::int64_t> idleUntil{0};
  // The stream has a deadline that the server layer set (header or body time-out).
  bool timed = false;
  // On the quick lane, from its first wait: how its reads of the visitor mark the socket
  // (emptied when epoll reports the visitor's close apart, see watchPeerClose).
  std::optional<Mark> laneMark;
  // On the quick lane of a thread with a lane loop: how the loop watches the socket between
  // requests (null until the first wait, and where it cannot).
  std::unique_ptr<VisitorSeat> seat;
  bool laneTried = false;  // seat looked for once
  // A write of the reactor's may have given the reactor the socket's reads back (muteReads).
  bool laneRemute = false;
};

// Takes the connection off its thread's lane loop, if it is on one: its reads are the reactor's
// again. Before any read of the reactor's, and before the socket closes.
void leaveLane(Connection& c);

template <class Body, class Fields>
asio::awaitable<bool> Exchange::write(bhttp::response<Body, Fields>& res) {
  res.keep_alive(keepAlive_);
  keepAlive_ = res.keep_alive();
  responded_ = true;
  armWriteTimeout();
  auto [ec, n] = co_await bhttp::async_write(stream(), res, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return co_await writeDone(!ec);
}

// All network I/O of a process: a small number of threads, each running an io_context of its
// own, so that the threads share no scheduler, reactor or lock on the hot path. context() is the
// first one, where everything but the servers' connections runs; a Server listening on it hands
// its connections to the contexts in turn.
class IoRuntime {
 public:
  explicit IoRuntime(unsigned threads = 0);  // 0: between 2 and 4, by the machine's cores
  ~IoRuntime();
  asio::io_context& context() { return *contexts_.front(); }
  void stop();

 private:
  static void run(asio::io_context& io);
  // Run by one thread. A handler still queued on one context at the end may own objects of
  // another (a connection's last owner holds its server, whose listener is on the first):
  // every context's queued handlers are destroyed before any context is.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    void destroyHandlers() { shutdown(); }
  };
  std::vector<std::unique_ptr<Context>> contexts_;
  struct Threads;
  std::unique_ptr<Threads> threads_;
};

}  // namespace wl::http
