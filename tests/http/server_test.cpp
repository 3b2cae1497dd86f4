// The server layer in-process: connection caps, the reserved descriptor, answers it makes itself,
// the order of binding and accepting, and the idle and header time-outs.
#include "http/server.hpp"
#include "http/simple_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/beast/http/read.hpp>

#include "support/raw_http.hpp"
#include "support/sandbox.hpp"

namespace wl::http {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> answerOK(Exchange& ex) {
  bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
  res.body() = "ok";
  res.prepare_payload();
  co_await ex.write(res);
}

std::shared_ptr<Server> serve(IoRuntime& io, Limits limits, Handler h = answerOK) {
  auto s = Server::listen(io.context(), std::move(limits), std::move(h));
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? *s : nullptr;
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ServerLayer, ConnectionsOverTheCapAreAnswered503) {
  IoRuntime io(2);
  Limits limits;
  limits.maxConnections = 2;
  limits.busyMessage = "Busy here";
  limits.extraFields = {{"X-Extra", "yes"}};
  auto server = serve(io, limits);
  ASSERT_TRUE(server);
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(test::connectLoopback(server->port()));
    ASSERT_TRUE(test::sendAll(held.back(), kGet));
    EXPECT_EQ(test::readAnswer(held.back(), 5s, true).status(), 200);  // kept alive, so still open
  }
  auto busy = test::rawExchange(server->port(), kGet);
  EXPECT_EQ(busy.status(), 503);
  EXPECT_TRUE(busy.closed);
  EXPECT_EQ(busy.header("Connection"), "close");
  EXPECT_EQ(busy.header("X-Extra"), "yes");
  EXPECT_TRUE(busy.text.ends_with("\r\n\r\nBusy here\n")) << busy.text;
  // A place freed is a place taken again.
  ::close(held.back());
  held.pop_back();
  ASSERT_TRUE(test::waitFor([&] { return server->openConnections() == 1; }));
  EXPECT_EQ(test::rawExchange(server->port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status(), 200);
  for (int fd : held) ::close(fd);
  server->close();
}

TEST(ServerLayer, HandlerFailureIsAnswered500WithTheExtraFields) {
  IoRuntime io(2);
  Limits limits;
  limits.extraFields = {{"X-Extra", "yes"}};
  auto server = serve(io, limits, [](Exchange& ex) -> asio::awaitable<void> {
    if (ex.request().target() == "/throw") throw std::runtime_error("boom");
    co_await answerOK(ex);
  });
  ASSERT_TRUE(server);
  auto a = test::rawExchange(server->port(), "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.status(), 500);
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.header("X-Extra"), "yes");
  EXPECT_TRUE(a.text.ends_with("\r\n\r\nInternal server error\n")) << a.text;
  EXPECT_EQ(test::rawExchange(server->port(), "GET / HTTP/1.0\r\n\r\n").status(), 200);
  server->close();
}

// A handler that reads with Beast's own composed read, as the proxy does: the std::length_error
// from a 64 KiB trailer field is thrown inside a completion, outside any coroutine. The I/O
// thread that ran it goes on, and so does the server.
TEST(ServerLayer, ExceptionFromACompletionEndsOnlyItsConnection) {
  IoRuntime io(2);
  auto server = serve(io, Limits{}, [](Exchange& ex) -> asio::awaitable<void> {
    if (!ex.parser().is_done()) {
      bhttp::request_parser<bhttp::string_body> p(std::move(ex.parser()));
      co_await bhttp::async_read(ex.stream(), ex.buffer(), p, asio::as_tuple(asio::use_awaitable));
    }
    co_await answerOK(ex);
  });
  ASSERT_TRUE(server);
  for (int round = 0; round < 3; ++round) {  // more rounds than I/O threads
    SCOPED_TRACE(round);
    auto a = test::rawExchange(server->port(), "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
                                                   std::string(70000, 't') + "\r\n\r\n");
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(test::rawExchange(server->port(), "GET / HTTP/1.0\r\n\r\n").status(), 200);
  }
  server->close();
}

// A field that would split the answer's head is never written: the answer becomes a 500.
TEST(ServerLayer, SimpleAnswerWithAnUnwritableFieldIs500) {
  struct Case {
    std::string name, value;
    int status;
  };
  const std::vector<Case> cases = {
      {"Location", "/fine/", 200},
      {"Location", "/a\r\nX-Injected: yes", 500},
      {"Location", "/a\nX-Injected: yes", 500},
      {"Location", "/a\rX-Injected: yes", 500},
      {"X-Value", std::string("a\0b", 3), 500},
      {"X Injected", "yes", 500},
      {"X-Injected:", "yes", 500},
      {"", "yes", 500},
  };
  IoRuntime io(2);
  Limits limits;
  limits.extraFields = {{"X-Extra", "yes"}};
  std::size_t next = 0;
  auto server = serve(io, limits, simpleHandler([&](Request&) {
    Response r;
    r.set(cases[next].name, cases[next].value);
    return r;
  }, SimpleOptions{.offload = false}));
  ASSERT_TRUE(server);
  for (; next < cases.size(); ++next) {
    SCOPED_TRACE(next);
    auto a = test::rawExchange(server->port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status(), cases[next].status) << a.text;
    EXPECT_EQ(a.header("X-Injected"), "");
    if (cases[next].status == 500) {
      EXPECT_EQ(a.header("X-Extra"), "yes");
      EXPECT_TRUE(a.text.ends_with("\r\n\r\nInternal server error\n")) << a.text;
    }
  }
  server->close();
}

TEST(ServerLayer, AcceptsOnlyOnceStarted) {
  IoRuntime io(2);
  auto bound = Server::bind(io.context(), Limits{});
  ASSERT_TRUE(bound);
  auto server = *bound;
  int fd = test::connectLoopback(server->port());  // taken by the kernel's queue
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto before = test::readAnswer(fd, 300ms);
  EXPECT_TRUE(before.timedOut);
  EXPECT_EQ(before.text, "");
  server->start(answerOK);
  auto after = test::readAnswer(fd, 5s);
  EXPECT_EQ(after.status(), 200);
  ::close(fd);
  server->close();
}

// With every descriptor of the process in use, a server with a reserved descriptor still takes
// and answers the connection that waits; one without it cannot.
TEST(ServerLayer, ReservedDescriptorKeepsTheServerReachable) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check opens a pipe to probe memory: with no descriptor left it reports every
  // virtual call as a fault.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  for (bool reserve : {true, false}) {
    SCOPED_TRACE(reserve ? "reserved" : "not reserved");
    IoRuntime io(2);
    Limits limits;
    limits.reserveDescriptor = reserve;
    auto server = serve(io, limits);
    ASSERT_TRUE(server);
    // One exchange first, and its connection gone: the server's accepting has begun and waits
    // for the next connection, and holds no descriptor that it will give back later. An accept
    // that ran during the filling would race it for a descriptor (the kernel's accept takes one
    // before it looks for a connection): the filling could end with a hole, or the server give up
    // its spare with no connection waiting.
    ASSERT_EQ(test::rawExchange(server->port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status(), 200);
    for (int i = 0; i < 500 && server->openConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->openConnections(), 0u);
    std::this_thread::sleep_for(100ms);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The client's socket is made while descriptors are plenty: a descriptor left free for it
    // could be taken first by another thread of the process.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    // A low limit, then every descriptor taken.
    rlimit low{static_cast<rlim_t>(probe + 64), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_FALSE(filler.empty());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    test::RawAnswer a;
    if (connected) {
      test::sendAll(client, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      a = test::readAnswer(client, reserve ? 5s : 1s);
    }
    ::close(client);
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    if (reserve) EXPECT_EQ(a.status(), 200);
    else EXPECT_TRUE(a.timedOut) << (a.closed ? "closed after: " : "got: ") << a.text;
    server->close();
  }
}

// A server on an IoRuntime (connections spread over its single-threaded contexts, no strand)
// or on a plain io_context run by several threads (a strand per connection).
struct Host {
  bool runtime;
  std::optional<IoRuntime> io;
  asio::io_context plain;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;

  explicit Host(bool useRuntime) : runtime(useRuntime) {
    if (runtime) {
      io.emplace(2);
      return;
    }
    guard.emplace(asio::make_work_guard(plain));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { plain.run(); });
  }
  ~Host() {
    guard.reset();
    plain.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context& context() { return runtime ? io->context() : plain; }
};

// How long after `since` the server closed fd (reading and dropping what it sends), or nullopt
// when it was still open after `limit`.
std::optional<std::chrono::milliseconds> closedAfter(int fd, std::chrono::steady_clock::time_point since,
                                                     std::chrono::milliseconds limit) {
  auto a = test::readAnswer(fd, limit);
  if (!a.closed) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
}

// A kept-alive connection that sends nothing more is closed once the idle time-out has passed
// since its last answer (not before, and not much after); one that sends its next request in
// time is served, and its idle period starts again from that answer.
TEST(ServerLayer, IdleConnectionsCloseAfterTheIdleTimeout) {
  for (bool runtime : {true, false}) {
    SCOPED_TRACE(runtime ? "IoRuntime" : "plain io_context");
    Host host(runtime);
    Limits limits;
    limits.idleTimeout = 400ms;
    limits.readHeaderTimeout = 10s;
    auto s = Server::listen(host.context(), limits, answerOK);
    ASSERT_TRUE(s) << s.error().message;
    auto server = *s;

    int fd = test::connectLoopback(server->port());
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) {  // answered, and kept open, each time
      ASSERT_TRUE(test::sendAll(fd, kGet));
      auto a = test::readAnswer(fd, 5s, true);
      ASSERT_EQ(a.status(), 200);
      ASSERT_FALSE(a.closed);
    }
    auto since = std::chrono::steady_clock::now();
    auto after = closedAfter(fd, since, 5s);
    ::close(fd);
    ASSERT_TRUE(after) << "still open after 5 s";
    EXPECT_GE(*after, 380ms);  // the clock's granularity aside
    EXPECT_LT(*after, 2s);
    ASSERT_TRUE(test::waitFor([&] { return server->openConnections() == 0; }));
    server->close();
  }
}

// The header time-out holds on every request of a connection, also when the idle time-out is
// longer: a head that stops halfway is cut after the header time-out, the first request's or a
// later one's. A head that is late as a whole is idle time, not header time.
TEST(ServerLayer, UnfinishedHeadIsCutAfterTheHeaderTimeout) {
  for (int answeredFirst : {0, 2}) {
    SCOPED_TRACE(answeredFirst);
    IoRuntime io(2);
    Limits limits;
    limits.idleTimeout = 30s;
    limits.readHeaderTimeout = 300ms;
    auto server = serve(io, limits);
    ASSERT_TRUE(server);
    int fd = test::connectLoopback(server->port());
    ASSERT_GE(fd, 0);
    for (int i = 0; i < answeredFirst; ++i) {
      ASSERT_TRUE(test::sendAll(fd, kGet));
      ASSERT_EQ(test::readAnswer(fd, 5s, true).status(), 200);
    }
    // Longer than the header time-out between requests: the idle time-out applies there.
    if (answeredFirst > 0) {
      ASSERT_FALSE(test::readAnswer(fd, 500ms).closed);
    }
    ASSERT_TRUE(test::sendAll(fd, "GET / HTTP/1.1\r\nHost"));
    auto since = std::chrono::steady_clock::now();
    auto after = closedAfter(fd, since, 5s);
    ::close(fd);
    ASSERT_TRUE(after) << "still open after 5 s";
    EXPECT_GE(*after, 250ms);
    EXPECT_LT(*after, 2s);
    server->close();
  }
}

}  // namespace
}  // namespace wl::http
