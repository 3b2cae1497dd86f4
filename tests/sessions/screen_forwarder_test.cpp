// Re-sequencing: every outgoing track stays one continuous stream whatever feeds it.
#include "sessions/screen_forwarder.hpp"

#include <gtest/gtest.h>

#include "fake_peer.hpp"

namespace wl::sessions {
namespace {

// Collects what a forwarder sends. The bytes are copied because the span is only lent for the
// call, and the sink keeps a pointer to this object, so it must stay in place as long as the
// forwarder is used.
struct Sent {
  std::vector<std::vector<std::uint8_t>> packets;
  TrackSink sink() {
    return [this](OutTrack, std::span<const std::uint8_t> p) { packets.emplace_back(p.begin(), p.end()); };
  }
};

// The expected output is worked out from the input's timestamp deltas. With 1000 then 4000 the
// delta is 3000, so the output goes from 1800 to 4800; across the wrap, 0x100 minus 0xFFFFFF00 is
// 512 and gives 2312.
TEST(ScreenForwarder, Resequencing) {
  struct In {
    std::string source;
    std::uint32_t ts;
    std::uint16_t seq = 500;  // the input's own numbering never shows through
  };
  struct Out {
    std::uint16_t seq;
    std::uint32_t ts;
  };
  struct Case {
    std::string name;
    std::uint32_t clock;
    std::vector<In> in;
    std::vector<Out> out;
  };
  // One step is a fiftieth of a second on either clock: 1800 of 90000 ticks or 960 of 48000. The
  // limit of 900000 is in ticks, so it means 10 seconds of video but 18.75 of audio.
  const Case cases[] = {
      {"the first packet: sequence 1, timestamp one step", 90000, {{"a", 123456}}, {{1, 1800}}},
      {"one frame keeps one timestamp, the next advances by the input's delta", 90000,
       {{"a", 1000}, {"a", 1000}, {"a", 4000}}, {{1, 1800}, {2, 1800}, {3, 4800}}},
      {"a jump of 900000 ticks or more is one step", 90000, {{"a", 0}, {"a", 900000}}, {{1, 1800}, {2, 3600}}},
      {"a jump just below it is kept", 90000, {{"a", 0}, {"a", 899999}}, {{1, 1800}, {2, 901799}}},
      {"a step backwards is one step", 90000, {{"a", 5000}, {"a", 4000}}, {{1, 1800}, {2, 3600}}},
      {"the input's timestamp wraps around 2^32", 90000, {{"a", 0xFFFFFF00u}, {"a", 0x100}}, {{1, 1800}, {2, 2312}}},
      {"a new source costs one step and never repeats a sequence number", 90000,
       {{"a", 1000, 7}, {"a", 4000, 8}, {"b", 77, 2}, {"b", 3077, 3}, {"a", 9999, 9}},
       {{1, 1800}, {2, 4800}, {3, 6600}, {4, 9600}, {5, 11400}}},
      {"audio steps are 960 ticks", 48000, {{"mic", 10}, {"mic", 970}, {"other", 5}}, {{1, 960}, {2, 1920}, {3, 2880}}},
      {"an audio jump of 900000 (18.75 s) is one step", 48000, {{"m", 0}, {"m", 900000}}, {{1, 960}, {2, 1920}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent sent;
    auto f = newScreenForwarder(c.clock == 90000 ? "video/H264" : "audio/opus", "t", c.clock, OutTrack::Screen, sent.sink());
    for (const auto& in : c.in) {
      auto p = rtpPacket(in.seq, in.ts, 0x1234);
      f->write(in.source, p);
    }
    // Checked first, because the loop below indexes both lists by the same number.
    ASSERT_EQ(sent.packets.size(), c.out.size());
    for (std::size_t i = 0; i < c.out.size(); ++i) {
      EXPECT_EQ(rtpSequence(sent.packets[i]), c.out[i].seq) << "packet " << i;
      EXPECT_EQ(rtpTimestamp(sent.packets[i]), c.out[i].ts) << "packet " << i;
    }
  }
}

// Packet i carries (i + 1) modulo 65536, so 65537 packets reach one past the wrap: index 65535
// gets 0 and index 65536 gets 1.
TEST(ScreenForwarder, SequenceWrapsModulo65536) {
  Sent sent;
  auto f = newScreenForwarder("audio/opus", "audio-0", 48000, OutTrack::Mic0, sent.sink());
  for (int i = 0; i < 65537; ++i) {
    auto p = rtpPacket(0, static_cast<std::uint32_t>(i * 960), 1);
    f->write("s", p);
  }
  EXPECT_EQ(rtpSequence(sent.packets[65534]), 65535);
  EXPECT_EQ(rtpSequence(sent.packets[65535]), 0);
  EXPECT_EQ(rtpSequence(sent.packets[65536]), 1);
  // Reports the number of the last packet sent, not the next one.
  EXPECT_EQ(f->sequence(), 1);
}

// Compares whole packets byte for byte, so marker, payload type, SSRC, CSRCs and payload are all
// covered.
TEST(ScreenForwarder, HeaderExtensionsAreRemovedAndTheRestKept) {
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};
  struct Case {
    std::string name;
    int extensionWords, csrcs;
  };
  const Case cases[] = {{"no extension", 0, 0}, {"extension", 2, 0}, {"extension after two CSRCs", 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent sent;
    auto f = newScreenForwarder("video/H264", "screen", 90000, OutTrack::Screen, sent.sink());
    auto in = rtpPacket(9, 100, 0xAABBCCDD, payload, c.extensionWords, c.csrcs, 0xE0);  // marker bit + PT 96
    f->write("s", in);
    ASSERT_EQ(sent.packets.size(), 1u);
    const auto& out = sent.packets[0];
    // The same packet built without extension words, with the first output's sequence 1 and
    // timestamp 1800. The CSRC count stays as it came in.
    auto expected = rtpPacket(1, 1800, 0xAABBCCDD, payload, 0, c.csrcs, 0xE0);
    EXPECT_EQ(out, expected);
  }
}

TEST(ScreenForwarder, MalformedPacketsAreDropped) {
  auto withBadExtension = rtpPacket(1, 1, 1, {}, 1);
  // Byte 15 is the low byte of the extension length: 12 bytes of fixed header, two of profile,
  // then the length.
  withBadExtension[15] = 9;  // claims nine words, has one
  auto badVersion = rtpPacket(1, 1, 1);
  // The top two bits hold the RTP version; 0x40 makes it 1 where 2 is required.
  badVersion[0] = 0x40;
  auto shortCsrc = rtpPacket(1, 1, 1, {}, 0, 0);
  shortCsrc[0] |= 0x03;  // three CSRCs that are not there
  // The first three are shorter than the 12-byte fixed header, the others have a header that does
  // not fit its contents.
  const std::vector<std::vector<std::uint8_t>> cases = {
      {}, {0x80, 96, 0, 1}, std::vector<std::uint8_t>(11, 0x80), withBadExtension, badVersion, shortCsrc};
  Sent sent;
  auto f = newScreenForwarder("video/H264", "screen", 90000, OutTrack::Screen, sent.sink());
  // One forwarder takes all of them, so the counter below covers the whole list. Each is copied
  // because the table is const and write gets a mutable packet.
  for (auto p : cases) f->write("s", p);
  EXPECT_TRUE(sent.packets.empty());
  EXPECT_EQ(f->sequence(), 0) << "a dropped packet takes no sequence number";
}

}  // namespace
}  // namespace wl::sessions
