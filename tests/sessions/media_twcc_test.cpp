#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

#include "sessions/media/twcc.hpp"

namespace wl::sessions::media {
namespace {

struct Reported {
  bool received;
  std::int64_t arrival;  // µs, reconstructed from the reference time and the deltas
};

struct Message {
  TwccFeedback fb;
  std::map<std::uint16_t, Reported> packets;
};

// Reads every feedback message of a compound the way a sender does: the reference time in 64 ms
// units, then each delta in 250 µs ticks from the previous received packet.
std::vector<Message> readFeedback(Bytes compound) {
  std::vector<Message> out;
  RtcpReader r(compound);
  RtcpPacket p;
  while (r.next(p)) {
    auto fb = parseTwcc(p);
    EXPECT_TRUE(fb);
    if (!fb) continue;
    Message m{*fb, {}};
    std::int64_t t = static_cast<std::int64_t>(fb->referenceTime) * 64000;
    EXPECT_TRUE(forEachTwccPacket(*fb, [&](std::uint16_t seq, bool received, std::int32_t delta) {
      if (received) t += delta * 250;
      m.packets[seq] = {received, received ? t : 0};
    }));
    EXPECT_EQ(m.packets.size(), fb->statusCount);
    out.push_back(std::move(m));
  }
  EXPECT_FALSE(r.malformed());
  return out;
}

std::vector<Message> drain(TwccRecorder& rec, std::size_t room = 1200) {
  std::vector<Message> all;
  while (rec.pending()) {
    std::vector<std::uint8_t> buf(room);
    RtcpWriter w(buf);
    if (!rec.write(w, 1, 2)) break;
    auto msgs = readFeedback(w.bytes());
    all.insert(all.end(), msgs.begin(), msgs.end());
  }
  return all;
}

// The exact bytes for a small case, worked out by hand from the draft's §3.1: packets 10, 11 and
// 13 arrive 1000, 1250 and 2000 µs after the 64 ms mark; 12 is lost.
TEST(Twcc, WritesTheDraftsLayout) {
  TwccRecorder rec;
  rec.record(10, 65000);
  rec.record(11, 65250);
  rec.record(13, 66000);
  std::array<std::uint8_t, 64> buf{};
  RtcpWriter w(buf);
  ASSERT_TRUE(rec.write(w, 0x01020304, 0x0A0B0C0D));
  const std::vector<std::uint8_t> expected = {
      0xAF, 205, 0x00, 0x07,              // V=2 P=1 FMT=15, RTPFB, 8 words
      0x01, 0x02, 0x03, 0x04,              // sender SSRC
      0x0A, 0x0B, 0x0C, 0x0D,              // media SSRC
      0x00, 0x0A, 0x00, 0x04,              // base sequence 10, status count 4
      0x00, 0x00, 0x01, 0x00,              // reference time 1 (64 ms), feedback count 0
      0x20, 0x02, 0x00, 0x01, 0x20, 0x01,  // runs: 2 × small delta, 1 × not received, 1 × small
      0x04, 0x01, 0x03,                    // deltas: 1 ms, 0.25 ms, 0.75 ms
      0x00, 0x00, 0x03,                    // padding
  };
  EXPECT_EQ(std::vector<std::uint8_t>(w.bytes().begin(), w.bytes().end()), expected);
  EXPECT_TRUE(w.sealed());
  EXPECT_FALSE(rec.pending());
}

TEST(Twcc, ReportsArrivalsAndLosses) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::int64_t>> arrivals;  // in arrival order
    std::vector<std::uint16_t> lost;  // reported as not received
  };
  std::vector<std::pair<std::uint16_t, std::int64_t>> steady, longLoss, mixed, wrap, reordered;
  for (int i = 0; i < 300; ++i) steady.emplace_back(static_cast<std::uint16_t>(1000 + i), 5'000'000 + i * 2857);
  for (int i = 0; i < 40; ++i)
    if (i < 5 || i >= 30) longLoss.emplace_back(static_cast<std::uint16_t>(i), 100'000 + i * 1000);
  // Small and large deltas interleaved (a 70 ms gap needs two bytes), and a negative one.
  mixed = {{1, 0}, {2, 100}, {3, 70'100}, {4, 70'200}, {5, 69'000}, {6, 140'000}, {7, 140'250}, {8, 140'500},
           {9, 140'750}, {10, 141'000}, {11, 211'000}, {12, 211'100}, {13, 211'200}, {14, 211'300}, {15, 211'400}};
  for (int i = 0; i < 20; ++i)
    wrap.emplace_back(static_cast<std::uint16_t>(65530 + i), 1'000'000 + i * 500);
  reordered = {{20, 0}, {22, 1000}, {21, 1500}, {24, 2000}, {23, 2200}, {25, 3000}};
  std::vector<std::uint16_t> longLost;
  for (int i = 5; i < 30; ++i) longLost.push_back(static_cast<std::uint16_t>(i));
  const Case cases[] = {
      {"steady 350 packets a second", steady, {}},
      {"a run of 25 losses", longLoss, longLost},
      {"small, large and negative deltas", mixed, {}},
      {"sequence wrap", wrap, {}},
      {"reordered", reordered, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwccRecorder rec;
    for (auto [seq, t] : c.arrivals) rec.record(seq, t);
    auto msgs = drain(rec);
    ASSERT_FALSE(msgs.empty());
    std::map<std::uint16_t, Reported> all;
    for (const auto& m : msgs)
      for (const auto& [seq, r] : m.packets) EXPECT_TRUE(all.emplace(seq, r).second) << "reported twice: " << seq;
    for (auto [seq, t] : c.arrivals) {
      ASSERT_TRUE(all.count(seq)) << seq;
      EXPECT_TRUE(all[seq].received) << seq;
      // Each delta is rounded from the time last reported, so the error never exceeds half a tick.
      EXPECT_LE(std::abs(all[seq].arrival - t), 125) << seq;
    }
    for (auto seq : c.lost) {
      ASSERT_TRUE(all.count(seq)) << seq;
      EXPECT_FALSE(all[seq].received) << seq;
    }
    EXPECT_EQ(all.size(), c.arrivals.size() + c.lost.size());
  }
}

TEST(Twcc, MessagesFollowOneAnother) {
  TwccRecorder rec;
  for (int i = 0; i < 10; ++i) rec.record(static_cast<std::uint16_t>(i), i * 1000);
  auto first = drain(rec);
  for (int i = 10; i < 20; ++i) rec.record(static_cast<std::uint16_t>(i), i * 1000);
  rec.record(5, 30'000);  // late: already reported, so given up
  auto second = drain(rec);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].fb.baseSequence, 0);
  EXPECT_EQ(first[0].fb.statusCount, 10);
  EXPECT_EQ(second[0].fb.baseSequence, 10);
  EXPECT_EQ(second[0].fb.statusCount, 10);
  EXPECT_EQ(second[0].fb.feedbackCount, first[0].fb.feedbackCount + 1);
  EXPECT_FALSE(rec.pending());
}

TEST(Twcc, ALongPauseStartsANewMessage) {
  // 9 s between two packets needs more than a 16-bit delta (±8.19 s): the second packet goes into
  // a message with a reference time of its own.
  TwccRecorder rec;
  rec.record(1, 1'000'000);
  rec.record(2, 10'000'000);
  auto msgs = drain(rec);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].packets.size(), 1u);
  EXPECT_EQ(msgs[1].fb.baseSequence, 2);
  EXPECT_EQ(msgs[1].packets.at(2).arrival / 1000, 10'000);
}

TEST(Twcc, SplitsWhenTheWriterIsSmall) {
  TwccRecorder rec;
  // Alternating received and lost: no long runs, so the chunks grow with the packets.
  for (int i = 0; i < 400; i += 2) rec.record(static_cast<std::uint16_t>(i), i * 500);
  auto msgs = drain(rec, 64);
  ASSERT_GT(msgs.size(), 1u);
  std::size_t received = 0;
  std::uint16_t expectBase = 0;
  for (const auto& m : msgs) {
    EXPECT_EQ(m.fb.baseSequence, expectBase);
    expectBase = static_cast<std::uint16_t>(m.fb.baseSequence + m.fb.statusCount);
    // A message never ends on a packet not yet received: it may still come.
    EXPECT_TRUE(m.packets.rbegin()->second.received);
    for (const auto& [seq, r] : m.packets) received += r.received;
  }
  EXPECT_EQ(received, 200u);

  std::array<std::uint8_t, 16> tiny{};
  RtcpWriter w(tiny);
  rec.record(500, 0);
  EXPECT_FALSE(rec.write(w, 1, 2));  // not even the fixed part fits
  EXPECT_TRUE(rec.pending());
}

TEST(Twcc, DuplicatesAndEarlyReordering) {
  TwccRecorder rec;
  rec.record(100, 1000);
  rec.record(100, 9000);  // a duplicate keeps its first arrival
  rec.record(98, 500);    // before the first packet, nothing reported yet: the start moves back
  auto msgs = drain(rec);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].fb.baseSequence, 98);
  EXPECT_EQ(msgs[0].packets.size(), 3u);
  EXPECT_FALSE(msgs[0].packets.at(99).received);
  EXPECT_LE(std::abs(msgs[0].packets.at(100).arrival - 1000), 125);
}

TEST(Twcc, AWindowOverflowGivesUpTheOldest) {
  TwccRecorder rec(16);
  for (int i = 0; i < 40; ++i) rec.record(static_cast<std::uint16_t>(i), i * 1000);
  auto msgs = drain(rec);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].fb.baseSequence, 24);
  EXPECT_EQ(msgs[0].fb.statusCount, 16);
}

TEST(Twcc, ParserRefusesShortChunks) {
  TwccFeedback fb;
  fb.statusCount = 20;
  const std::uint8_t chunks[] = {0x20, 0x05};  // describes 5 of the 20 packets, then ends
  fb.chunksAndDeltas = chunks;
  int calls = 0;
  EXPECT_FALSE(forEachTwccPacket(fb, [&](std::uint16_t, bool, std::int32_t) { ++calls; }));
  EXPECT_EQ(calls, 0);
  const std::uint8_t noDeltas[] = {0x20, 0x02};  // two small deltas promised, none there
  fb.statusCount = 2;
  fb.chunksAndDeltas = noDeltas;
  EXPECT_FALSE(forEachTwccPacket(fb, [&](std::uint16_t, bool, std::int32_t) { ++calls; }));
}

}  // namespace
}  // namespace wl::sessions::media
