#include <gtest/gtest.h>

#include <vector>

#include "sessions/media/history.hpp"
#include "sessions/media/rtcp.hpp"

namespace wl::sessions::media {
namespace {

using Clock = PacketHistory::Clock;
using std::chrono::milliseconds;

std::vector<std::uint8_t> packet(std::uint16_t seq, std::size_t size = 100) {
  std::vector<std::uint8_t> p(size, static_cast<std::uint8_t>(seq));
  writeRtpHeader(p, false, 96, seq, 1000u * seq, 0x1234);
  return p;
}

// NACKs answered from the history: which of the asked-for packets go out again.
TEST(PacketHistory, AnswersNacks) {
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::vector<std::uint16_t> stored;  // in order, 1 ms apart from t0
    milliseconds askedAfter;            // after the last store
    std::vector<std::uint16_t> nacked;
    std::vector<std::uint16_t> resent;
  };
  std::vector<std::uint16_t> run;
  for (int i = 0; i < 600; ++i) run.push_back(static_cast<std::uint16_t>(65400 + i));  // wraps
  const Case cases[] = {
      {"present", {10, 11, 12, 13}, milliseconds(5), {11, 13}, {11, 13}},
      {"never sent", {10, 11, 12}, milliseconds(5), {9, 14, 40000}, {}},
      {"across the wrap", run, milliseconds(1), {65535, 0, 1}, {65535, 0, 1}},
      // 512 slots: the first 88 of the 600 were overwritten by packets 512 later.
      {"overwritten", run, milliseconds(1), {65400, 65487, 65488}, {65488}},
      {"too old", {10, 11}, milliseconds(1600), {10, 11}, {}},
      {"just young enough", {10, 11}, milliseconds(1499), {11}, {11}},
      {"asked twice in one NACK", {10}, milliseconds(1), {10, 10}, {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketHistory h;
    Clock::time_point t = t0;
    for (auto seq : c.stored) {
      t += milliseconds(1);
      h.store(packet(seq), t);
    }
    // Ask the way the transport will: the NACK's FCI read by forEachNacked.
    std::vector<std::uint8_t> buf(200);
    RtcpWriter w(buf);
    ASSERT_TRUE(w.nack(1, 0x1234, c.nacked));
    RtcpReader r(w.bytes());
    RtcpPacket p;
    ASSERT_TRUE(r.next(p));
    std::vector<std::uint16_t> resent;
    Clock::time_point asked = t + c.askedAfter;
    forEachNacked(parseFeedback(p)->fci, [&](std::uint16_t seq) {
      Bytes b = h.resend(seq, asked);
      if (b.empty()) return;
      EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), packet(seq));  // the very bytes sent
      resent.push_back(seq);
    });
    EXPECT_EQ(resent, c.resent);
  }
}

TEST(PacketHistory, ResendsAgainOnlyAfterTheInterval) {
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  PacketHistory h;
  h.store(packet(7), t0);
  EXPECT_FALSE(h.resend(7, t0 + milliseconds(1)).empty());
  EXPECT_TRUE(h.resend(7, t0 + milliseconds(5)).empty());     // the receiver repeated itself
  EXPECT_FALSE(h.find(7, t0 + milliseconds(5)).empty());      // still there, just not resent
  EXPECT_FALSE(h.resend(7, t0 + milliseconds(11)).empty());   // a second loss: resend again
  h.store(packet(7), t0 + milliseconds(20));                  // a new packet under the number
  EXPECT_FALSE(h.resend(7, t0 + milliseconds(21)).empty());
}

TEST(PacketHistory, KeepsOnlyWhatFits) {
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  PacketHistory h(100, 1200);
  EXPECT_EQ(h.slots(), 128u);
  h.store(packet(1, 1200), t0);
  h.store(packet(2, 1201), t0);
  h.store(std::vector<std::uint8_t>(11, 0x80), t0);  // shorter than a header
  EXPECT_EQ(h.find(1, t0).size(), 1200u);
  EXPECT_TRUE(h.find(2, t0).empty());
  EXPECT_TRUE(h.find(0x8080, t0).empty());
}

}  // namespace
}  // namespace wl::sessions::media
