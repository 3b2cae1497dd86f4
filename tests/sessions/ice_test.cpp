// ICE through libnice between two of our own agents on the loopback address, and the STUN/TURN
// server addresses the room may be given.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sessions/media/ice.hpp"
#include "sessions/media/media_loop.hpp"
#include "support/sandbox.hpp"

namespace wl::sessions::media {
namespace {

// One agent together with what its callbacks have reported. The flags are atomic and `packets` is
// guarded by `mu` so that the test body can poll them while callbacks write.
struct Side {
  std::unique_ptr<IceTransport> ice;
  std::atomic<bool> gathered{false}, connected{false};
  std::mutex mu;
  std::vector<std::string> packets;
};

// The callbacks hold a reference to `s`, so the Side has to outlive their use. Packet bytes are
// copied into a string within the callback, so the test does not depend on how long the span stays
// valid.
IceEvents eventsOf(Side& s) {
  IceEvents e;
  e.onPacket = [&s](std::span<std::uint8_t> p) {
    std::lock_guard lock(s.mu);
    s.packets.emplace_back(p.begin(), p.end());
  };
  e.onGathered = [&s] { s.gathered = true; };
  // Follows `up` in both directions: a connection that drops turns the flag false again.
  e.onConnected = [&s](bool up) { s.connected = up; };
  return e;
}

// Order matters here: create and gather, wait for both sides, cross over credentials and
// candidates, wait for the connection, then send.
TEST(IceTest, TwoAgentsConnectOverLoopbackAndCarryDatagrams) {
  MediaLoop& loop = MediaLoop::shared();
  Side offerer, answerer;
  // The lines after this block use what it stores in the two Sides, so they rely on run() having
  // finished it before returning.
  loop.run([&] {
    IceOptions o;
    o.controlling = true;
    o.localAddresses = {"127.0.0.1"};
    auto a = IceTransport::create(loop, o, eventsOf(offerer));
    // The options are reused with the role flipped, since ICE wants one controlling and one
    // controlled agent.
    o.controlling = false;
    auto b = IceTransport::create(loop, o, eventsOf(answerer));
    // An ASSERT in a lambda leaves only the lambda. If creation fails, gather() is not reached,
    // `gathered` stays false and the ASSERT on the wait below ends the test.
    ASSERT_TRUE(a.ok() && b.ok());
    offerer.ice = std::move(*a);
    answerer.ice = std::move(*b);
    ASSERT_TRUE(offerer.ice->gather().ok());
    ASSERT_TRUE(answerer.ice->gather().ok());
  });
  // Both lists must be complete, because the next block hands them over in one go and adds no
  // candidates later.
  ASSERT_TRUE(test::waitFor([&] { return offerer.gathered && answerer.gathered; }));
  loop.run([&] {
    auto local = answerer.ice->localCandidates();
    ASSERT_FALSE(local.empty());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(local[0].rfind("candidate:", 0), 0u);
    EXPECT_NE(local[0].find("127.0.0.1"), std::string::npos);
    // mDNS names and TCP candidates are skipped rather than refused.
    auto remoteOfAnswerer = local;
    remoteOfAnswerer.push_back("candidate:9 1 udp 2122260223 0123abcd-4567.local 40000 typ host");
    remoteOfAnswerer.push_back("candidate:10 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active");
    // Only the offerer's list carries the two extra entries, so ok() here shows that they do not
    // fail the list as a whole.
    ASSERT_TRUE(offerer.ice->setRemote(answerer.ice->ufrag(), answerer.ice->pwd(), remoteOfAnswerer).ok());
    ASSERT_TRUE(answerer.ice->setRemote(offerer.ice->ufrag(), offerer.ice->pwd(), offerer.ice->localCandidates()).ok());
  });
  ASSERT_TRUE(test::waitFor([&] { return offerer.connected && answerer.connected; }));
  // The first two bytes read as an RTP header start: version 2, payload type 96.
  const std::string hello = "\x80\x60hello";
  // Sends again on each poll, so one lost datagram does not fail the test. Several greetings may
  // therefore arrive.
  ASSERT_TRUE(test::waitFor([&] {
    offerer.ice->send({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
    std::lock_guard lock(answerer.mu);
    return !answerer.packets.empty();
  }));
  {
    std::lock_guard lock(answerer.mu);
    EXPECT_EQ(answerer.packets.front(), hello);
  }
  // A batch longer than one sendmmsg call arrives whole and in order (after the last of the
  // greetings sent while waiting).
  {
    std::lock_guard lock(answerer.mu);
    answerer.packets.clear();
  }
  std::vector<std::string> batch;
  // Each payload is different, so order can be checked. The number is appended at run time: a
  // digit written straight after \x60 in the literal would become part of the escape.
  for (int i = 0; i < 150; ++i) batch.push_back("\x80\x60" + std::to_string(i));
  // The spans point into the strings of `batch`, which is therefore filled completely first;
  // growing it later could move them.
  std::vector<std::span<const std::uint8_t>> datagrams;
  for (const auto& b : batch) datagrams.push_back({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  offerer.ice->sendBatch(datagrams);
  ASSERT_TRUE(test::waitFor([&] {
    std::lock_guard lock(answerer.mu);
    // Greetings still in flight when the list was cleared are removed before counting, so the size
    // covers batch packets only.
    std::erase(answerer.packets, hello);
    return answerer.packets.size() >= batch.size();
  }));
  {
    std::lock_guard lock(answerer.mu);
    // Comparing the whole vectors catches loss, duplicates and reordering alike.
    EXPECT_EQ(answerer.packets, batch);
  }
  loop.run([&] {
    EXPECT_NE(answerer.ice->selectedPair().find("127.0.0.1"), std::string::npos);
    // No TURN server was put in the options, so the pair has to be a direct one.
    EXPECT_FALSE(answerer.ice->relayed());
    offerer.ice->close();
    answerer.ice->close();
  });
  // Closed agents send nothing and deliver nothing.
  EXPECT_FALSE(offerer.ice->send({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}));
  // There is no result to check: the call on a closed agent just has to return.
  offerer.ice->sendBatch(datagrams);
}

TEST(IceTest, ServerAddresses) {
  using K = IceServerAddress::Kind;
  // In accepted rows the port falls back to 3478, or 5349 for turns, when the URL names none, and
  // brackets around an IPv6 host are dropped. In refused rows the last three fields are fillers.
  struct Case {
    IceServer in;
    bool ok;
    K kind;
    std::string host;
    int port;
  } cases[] = {
      {{"stun:stun.cloudflare.com:3478", "", ""}, true, K::Stun, "stun.cloudflare.com", 3478},
      {{"stun:192.0.2.1", "", ""}, true, K::Stun, "192.0.2.1", 3478},
      {{"STUN:[2001:db8::1]:19302", "", ""}, true, K::Stun, "2001:db8::1", 19302},
      {{"turn:turn.example.com", "u", "p"}, true, K::TurnUdp, "turn.example.com", 3478},
      {{"turn:127.0.0.1:3479?transport=udp", "u", "p"}, true, K::TurnUdp, "127.0.0.1", 3479},
      {{"turn:127.0.0.1:3479?transport=tcp", "u", "p"}, true, K::TurnTcp, "127.0.0.1", 3479},
      {{"turns:turn.example.com", "u", "p"}, true, K::TurnTls, "turn.example.com", 5349},
      {{"turns:turn.example.com:443?transport=tcp", "u", "p"}, true, K::TurnTls, "turn.example.com", 443},
      // Refused: no credentials, wrong schemes, bad ports, query on STUN, stray characters.
      {{"turn:turn.example.com", "", "p"}, false, K::Stun, "", 0},
      {{"turn:turn.example.com", "u", ""}, false, K::Stun, "", 0},
      {{"turns:turn.example.com?transport=udp", "u", "p"}, false, K::Stun, "", 0},
      {{"http://turn.example.com", "u", "p"}, false, K::Stun, "", 0},
      {{"turn:", "u", "p"}, false, K::Stun, "", 0},
      {{"turn:host:0", "u", "p"}, false, K::Stun, "", 0},
      {{"turn:host:65536", "u", "p"}, false, K::Stun, "", 0},
      {{"turn:host:", "u", "p"}, false, K::Stun, "", 0},
      {{"turn:host:12ab", "u", "p"}, false, K::Stun, "", 0},
      {{"stun:host?transport=udp", "", ""}, false, K::Stun, "", 0},
      {{"turn:host?transport=sctp", "u", "p"}, false, K::Stun, "", 0},
      {{"turn:user@host", "u", "p"}, false, K::Stun, "", 0},
      {{"turn:[2001:db8::1", "u", "p"}, false, K::Stun, "", 0},
      {{"stun", "", ""}, false, K::Stun, "", 0},
  };
  for (const auto& c : cases) {
    auto got = parseIceServer(c.in);
    // Must be an ASSERT: the comparisons below dereference `got`, which needs a value.
    ASSERT_EQ(got.ok(), c.ok) << c.in.url;
    if (!c.ok) continue;
    EXPECT_EQ(got->kind, c.kind) << c.in.url;
    EXPECT_EQ(got->host, c.host) << c.in.url;
    EXPECT_EQ(got->port, c.port) << c.in.url;
  }
}

// Address literals come back unchanged and localhost becomes the IPv4 loopback address. The
// .invalid top-level domain is reserved, so that name cannot belong to a real host.
TEST(IceTest, ResolvesAddressesWithoutLookingThemUp) {
  EXPECT_EQ(*resolveIceHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(*resolveIceHost("::1"), "::1");
  EXPECT_EQ(*resolveIceHost("localhost"), "127.0.0.1");
  EXPECT_FALSE(resolveIceHost("no-such-host.invalid").ok());
}

}  // namespace
}  // namespace wl::sessions::media

namespace wl::sessions::media {
namespace {

TEST(IceTest, LoopbackAddressesAreToldApart) {
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(isLoopbackAddress(yes)) << yes;
  for (const char* no : {"192.0.2.1", "128.0.0.1", "::2", "fe80::1", "localhost", ""}) EXPECT_FALSE(isLoopbackAddress(no)) << no;
}

}  // namespace
}  // namespace wl::sessions::media
