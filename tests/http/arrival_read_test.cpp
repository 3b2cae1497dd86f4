#include "http/arrival_read.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace wl::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A connected pair on loopback: `peer` writes, `reader` is read with readArrival.
struct Pair {
  asio::io_context io{1};
  tcp::socket reader{io}, peer{io};
  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
  }
  void send(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }

  // One readArrival into buf, run until it completes (or the time is up: nullopt).
  std::optional<error_code> read(boost::beast::flat_buffer& buf, std::size_t max = 16 * 1024,
                                 Mark mark = Mark::emptied) {
    std::optional<error_code> result;
    readArrival(reader, buf, max, mark, [&](error_code ec, std::size_t) { result = ec; });
    io.restart();
    for (auto until = std::chrono::steady_clock::now() + 2s; !result && std::chrono::steady_clock::now() < until;)
      io.run_for(20ms);
    return result;
  }
  static std::string text(const boost::beast::flat_buffer& b) {
    return {static_cast<const char*>(b.data().data()), b.size()};
  }
};

// Lets the loop take the socket's events while no read waits on it (a timer keeps it waiting).
void takeEvents(Pair& p) {
  asio::steady_timer keep(p.io, 10s);
  keep.async_wait([](error_code) {});
  p.io.restart();
  p.io.run_for(50ms);
  keep.cancel();
  p.io.restart();
  p.io.poll();
}

// After a read that emptied the socket, the reactor waits for the next event before it tries the
// socket again. Bytes that came while no read was waiting (their event already taken by the loop)
// must still be read: the event marks the socket worth trying.
TEST(ArrivalRead, BytesThatCameBetweenReadsAreNotMissed) {
  Pair p;
  boost::beast::flat_buffer buf;
  p.send("first");
  ASSERT_EQ(p.read(buf), error_code{});
  EXPECT_EQ(Pair::text(buf), "first");
  buf.consume(buf.size());

  p.send("second");
  // The loop takes the socket's event while nothing waits on it.
  std::this_thread::sleep_for(20ms);
  takeEvents(p);
  auto ec = p.read(buf);
  ASSERT_TRUE(ec) << "the read missed bytes that had arrived";
  EXPECT_EQ(*ec, error_code{});
  EXPECT_EQ(Pair::text(buf), "second");
}

// A read that filled what it asked for leaves the rest for the next read, which takes it at once.
// The buffer grows only by what arrived when it had no room.
TEST(ArrivalRead, AFullReadLeavesTheRestForTheNext) {
  Pair p;
  const std::string bytes(3000, 'x');
  p.send(bytes);
  std::this_thread::sleep_for(20ms);
  boost::beast::flat_buffer buf;
  ASSERT_EQ(p.read(buf, 1000), error_code{});
  EXPECT_EQ(buf.size(), 1000u);
  EXPECT_LT(buf.capacity(), 2048u) << "an empty buffer grows by what arrived, not by the most a read takes";
  ASSERT_EQ(p.read(buf, 1000), error_code{});
  ASSERT_EQ(p.read(buf, 4000), error_code{});
  EXPECT_EQ(Pair::text(buf), bytes);
}

// A close that came together with the last bytes: the read that takes the bytes cannot tell, and
// the loop may have taken the close's event already. Unmarked, or marked and then forgotten, the
// next read meets the end of the stream; marked and kept, it would wait for good.
TEST(ArrivalRead, ACloseThatCameWithTheBytesIsSeen) {
  for (bool forget : {false, true}) {
    SCOPED_TRACE(forget ? "marked, then forgotten" : "unmarked");
    Pair p;
    boost::beast::flat_buffer buf;
    p.send("last");
    p.peer.shutdown(tcp::socket::shutdown_send);
    std::this_thread::sleep_for(20ms);
    takeEvents(p);
    ASSERT_EQ(p.read(buf, 16 * 1024, forget ? Mark::emptied : Mark::none), error_code{});
    EXPECT_EQ(Pair::text(buf), "last");
    if (forget) forgetEmptied(p.reader);
    auto ec = p.read(buf, 16 * 1024, Mark::none);
    ASSERT_TRUE(ec) << "the close was missed";
    EXPECT_EQ(*ec, asio::error::eof);
  }
}

// With the peer's close watched, reads are marked and nothing is forgotten, wherever the close
// came: the next read meets it. Bytes alone still mark the socket emptied.
TEST(ArrivalRead, AWatchedCloseIsSeenByMarkedReads) {
  enum When { withTheBytesTakenFirst, withTheBytesWhileWaiting, afterTheBytes, never };
  struct Case {
    const char* name;
    When when;
  };
  const Case cases[] = {
      {"with the bytes, its event taken before the read", withTheBytesTakenFirst},
      {"with the bytes, while the read waits", withTheBytesWhileWaiting},
      {"after the bytes were read", afterTheBytes},
      {"no close", never},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(watchPeerClose(p.reader));
    ASSERT_TRUE(watchPeerClose(p.reader));  // once is enough; again changes nothing
    boost::beast::flat_buffer buf;
    std::optional<error_code> first;
    if (c.when == withTheBytesWhileWaiting) {
      readArrival(p.reader, buf, 16 * 1024, Mark::emptied, [&](error_code ec, std::size_t) { first = ec; });
      p.io.restart();
      p.io.poll();
      ASSERT_FALSE(first);
      p.send("last");
      p.peer.shutdown(tcp::socket::shutdown_send);
      p.io.restart();
      for (auto until = std::chrono::steady_clock::now() + 2s; !first && std::chrono::steady_clock::now() < until;)
        p.io.run_for(20ms);
    } else {
      p.send("last");
      if (c.when == withTheBytesTakenFirst) p.peer.shutdown(tcp::socket::shutdown_send);
      std::this_thread::sleep_for(20ms);
      takeEvents(p);
      first = p.read(buf);
    }
    ASSERT_TRUE(first);
    ASSERT_EQ(*first, error_code{});
    EXPECT_EQ(Pair::text(buf), "last");
    if (c.when == never) {
      EXPECT_TRUE(quietSinceEmptied(p.reader)) << "a short read of bytes alone marks the socket";
      continue;
    }
    if (c.when == afterTheBytes) p.peer.shutdown(tcp::socket::shutdown_send);
    auto ec = p.read(buf);
    ASSERT_TRUE(ec) << "the close was missed";
    EXPECT_EQ(*ec, asio::error::eof);
  }
}

// Waiting holds no buffer; the end of the stream and a cancelled socket end the read with their
// own errors and leave the buffer as it was.
TEST(ArrivalRead, WaitingHoldsNoBufferAndEndsOnCloseOrCancel) {
  {
    Pair p;
    boost::beast::flat_buffer buf;
    std::optional<error_code> result;
    readArrival(p.reader, buf, 16 * 1024, Mark::emptied, [&](error_code ec, std::size_t) { result = ec; });
    p.io.run_for(50ms);
    EXPECT_FALSE(result);
    EXPECT_EQ(buf.capacity(), 0u);
    p.reader.cancel();
    p.io.restart();
    p.io.run_for(200ms);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, asio::error::operation_aborted);
    EXPECT_EQ(buf.size(), 0u);
  }
  {
    Pair p;
    boost::beast::flat_buffer buf;
    p.peer.shutdown(tcp::socket::shutdown_send);
    auto ec = p.read(buf);
    ASSERT_TRUE(ec);
    EXPECT_EQ(*ec, asio::error::eof);
  }
}

// In a race with a timer (awaitable operators cancel the loser), the read is cancelled when the
// timer wins, and a later read still gets the bytes.
TEST(ArrivalRead, LosingARaceCancelsTheRead) {
  Pair p;
  boost::beast::flat_buffer buf;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(p.io, 30ms);
        auto r = co_await (readArrival(p.reader, buf, 16 * 1024, Mark::emptied, kTuple) || t.async_wait(kTuple));
        winner = r.index();
      },
      asio::detached);
  p.io.run_for(1s);
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, 1u);
  p.send("late");
  ASSERT_EQ(p.read(buf), error_code{});
  EXPECT_EQ(Pair::text(buf), "late");
}

}  // namespace
}  // namespace wl::http
