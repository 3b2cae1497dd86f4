#include "http/proxy_pool.hpp"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "http/arrival_read.hpp"
#include "http/proxy_relay.hpp"
#include "support/sandbox.hpp"

namespace wl::http::proxy {
namespace {

using namespace std::chrono_literals;

// Runs io on `threads` threads until stop() or the end of the work.
struct Threads {
  asio::io_context& io;
  std::vector<std::thread> all;
  Threads(asio::io_context& c, int threads) : io(c) {
    for (int i = 0; i < threads; ++i) all.emplace_back([this] { io.run(); });
  }
  ~Threads() {
    io.stop();
    for (auto& t : all) t.join();
  }
};

// Turns are taken and given back from four threads at once, most without waiting: never more
// held than the maximum, and every waiter gets one as soon as one is free (a lost wake-up would
// leave a request waiting out its whole originWait).
TEST(UpstreamPool, TurnsAreBoundedAndNoWaiterIsForgotten) {
  asio::io_context io;
  Origin origin{false, "127.0.0.1", 9, "127.0.0.1:9", "", ""};
  ProxyOptions opts;
  opts.maxOriginConnections = 3;
  opts.originWait = 60s;
  UpstreamPool pool(io, origin, opts);
  constexpr int kRequests = 400, kRounds = 25;
  std::atomic<int> held{0}, most{0}, finished{0}, refused{0};
  for (int r = 0; r < kRequests; ++r) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          for (int k = 0; k < kRounds; ++k) {
            bool got = pool.tryAcquire();
            if (!got) got = co_await pool.acquire();
            if (!got) {
              ++refused;
              continue;
            }
            int now = ++held;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            // Held across a suspension, as a request holds it across its exchange.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            --held;
            pool.release();
          }
          ++finished;
        },
        asio::detached);
  }
  auto begin = std::chrono::steady_clock::now();
  {
    Threads threads(io, 4);
    EXPECT_TRUE(test::waitFor([&] { return finished.load() == kRequests; }, 30s));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(most.load(), 3);  // the turns were in use at once
  EXPECT_EQ(held.load(), 0);
  // All given back: as many as the maximum at once again, and no more.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.tryAcquire());
  EXPECT_FALSE(pool.tryAcquire());
}

// A kept-alive connection put back on one thread is found by a request on another; one the
// origin closed meanwhile is not handed out; after close() nothing is kept.
TEST(UpstreamPool, IdleConnectionsAreFoundFromAnyThread) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Origin origin{false, "127.0.0.1", acceptor.local_endpoint().port(), "", "", ""};
  ProxyOptions opts;
  UpstreamPool pool(io, origin, opts);
  ASSERT_TRUE(pool.init());
  std::vector<tcp::socket> accepted;
  auto connected = [&] {
    auto u = std::make_unique<Upstream>(io.get_executor());
    u->sock.connect(acceptor.local_endpoint());
    u->sock.non_blocking(true);
    accepted.push_back(acceptor.accept());
    return u;
  };
  auto onThread = [](auto f) { std::thread(f).join(); };
  onThread([&] { pool.putIdle(connected()); });
  // The newest, which the origin closed meanwhile.
  auto closed = connected();
  accepted.back().close();
  ASSERT_TRUE(test::waitFor([&] { return !closed->quiet(); }));
  onThread([&] { pool.putIdle(std::move(closed)); });
  EXPECT_EQ(pool.idleConnections(), 2u);
  std::unique_ptr<Upstream> got;
  onThread([&] { got = pool.takeIdle(io.get_executor()); });
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->reused);
  EXPECT_TRUE(got->quiet());
  // The closed one is dropped when met, not handed out.
  EXPECT_EQ(pool.takeIdle(io.get_executor()), nullptr);
  EXPECT_EQ(pool.idleConnections(), 0u);
  onThread([&] { pool.putIdle(std::move(got)); });
  pool.close();
  EXPECT_EQ(pool.idleConnections(), 0u);
  onThread([&] { pool.putIdle(connected()); });
  EXPECT_EQ(pool.idleConnections(), 0u);
  EXPECT_EQ(pool.takeIdle(io.get_executor()), nullptr);
}

// The head of an answer is read alone, emptying the socket; the body then comes with bytes past
// its length, and is taken without waiting before the loop has seen their event. The connection
// must not look fit for another request: those bytes would be read as its answer.
TEST(UpstreamPool, BytesPastALengthTakenWithoutWaitingKeepTheConnectionFromReuse) {
  asio::io_context io{1};
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  struct Case {
    const char* name;
    std::string body;
    bool reusable;
  };
  const std::vector<Case> cases = {
      {"exactly the body", "ok", true},
      {"bytes past it", "okHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEXTRA", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream u(io.get_executor());
    u.sock.connect(acceptor.local_endpoint());
    u.sock.non_blocking(true);
    tcp::socket origin = acceptor.accept();
    asio::write(origin, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n")));
    bool read = false;
    readArrival(u.sock, u.buf, 16 * 1024, Mark::emptied, [&](error_code ec, std::size_t) { read = !ec; });
    io.restart();
    ASSERT_TRUE(test::waitFor([&] {
      io.poll();
      return read;
    }));
    u.buf.consume(u.buf.size());
    asio::write(origin, asio::buffer(c.body));
    pollfd p{u.sock.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    takeArrived(u, 2);  // the loop has not run since
    const bool reusable = u.buf.size() == 2 && u.quiet();
    EXPECT_EQ(reusable, c.reusable) << u.buf.size();
  }
}

}  // namespace
}  // namespace wl::http::proxy
