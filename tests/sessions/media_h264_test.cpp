#include <gtest/gtest.h>

#include <vector>

#include "sessions/media/h264_packetizer.hpp"

namespace wl::sessions::media {
namespace {

using Nal = std::vector<std::uint8_t>;

Nal nal(std::uint8_t header, std::size_t size) {
  Nal n(size);
  n[0] = header;
  for (std::size_t i = 1; i < size; ++i) n[i] = static_cast<std::uint8_t>(i * 7 + 1);  // never 0: no start codes inside
  return n;
}

std::vector<std::uint8_t> annexB(const std::vector<Nal>& nals, bool shortCodes = false) {
  std::vector<std::uint8_t> out;
  for (const auto& n : nals) {
    if (!shortCodes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Reassembles NAL units from the packets as a receiver does (RFC 6184 §5.6, §5.8).
std::vector<Nal> depacketize(const std::vector<MutableBytes>& packets) {
  std::vector<Nal> out;
  Nal pending;
  for (auto p : packets) {
    auto h = parseRtp(p);
    EXPECT_TRUE(h);
    Bytes payload = Bytes(p).subspan(h->payloadOffset, h->payloadSize);
    std::uint8_t type = payload[0] & 0x1F;
    if (type != 28) {
      out.emplace_back(payload.begin(), payload.end());
      continue;
    }
    std::uint8_t fu = payload[1];
    if (fu & 0x80) pending = {static_cast<std::uint8_t>((payload[0] & 0xE0) | (fu & 0x1F))};
    pending.insert(pending.end(), payload.begin() + 2, payload.end());
    if (fu & 0x40) out.push_back(std::move(pending));
  }
  return out;
}

TEST(H264Packetizer, SplitsAccessUnits) {
  const Nal sps = nal(0x67, 25), pps = nal(0x68, 4), aud = {0x09, 0xF0}, filler = nal(0x0C, 30);
  struct Case {
    const char* name;
    std::vector<Nal> input;
    bool shortCodes;
    std::vector<Nal> expected;  // the NAL units a receiver gets back
    std::size_t packets;
  };
  const Nal idr = nal(0x65, 5000), exact = nal(0x41, 1168), oneOver = nal(0x41, 1169), p = nal(0x41, 300);
  const Case cases[] = {
      {"keyframe", {sps, pps, idr}, false, {sps, pps, idr}, 2 + 5},  // 4999 bytes in fragments of 1166
      {"fills one packet exactly", {exact}, false, {exact}, 1},
      {"one byte over", {oneOver}, false, {oneOver}, 2},
      {"delimiter and filler left out", {aud, p, filler}, false, {p}, 1},
      // Found by fuzzing: a NAL unit of type 28 sent whole reads as an FU-A fragment.
      {"unspecified types left out", {nal(0x1C, 6), p, nal(0x18, 10), nal(0x00, 3), nal(0x1F, 2)}, false, {p}, 1},
      {"three-byte start codes", {sps, p}, true, {sps, p}, 2},
      {"nothing", {}, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264Packetizer pk(96, 1, 65534, 4000);
    const auto& packets = pk.packetize(annexB(c.input, c.shortCodes), 3000);
    ASSERT_EQ(packets.size(), c.packets);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      auto h = parseRtp(packets[i]);
      ASSERT_TRUE(h);
      EXPECT_LE(packets[i].size(), 1180u);
      EXPECT_EQ(h->payloadType, 96);
      EXPECT_EQ(h->ssrc, 1u);
      EXPECT_EQ(h->sequence, static_cast<std::uint16_t>(65534 + i));  // wraps past 65535
      EXPECT_EQ(h->timestamp, 4000u);
      EXPECT_EQ(h->marker, i + 1 == packets.size());  // only the access unit's last packet
    }
    EXPECT_EQ(depacketize(packets), c.expected);
    EXPECT_EQ(pk.timestamp(), 7000u);
    EXPECT_EQ(pk.nextSequence(), static_cast<std::uint16_t>(65534 + c.packets));
  }
}

TEST(H264Packetizer, FragmentsCarryTheNalHeader) {
  H264Packetizer pk(96, 1, 0, 0);
  const Nal idr = nal(0x65, 3000);  // NRI 3, type 5
  const auto& packets = pk.packetize(annexB({idr}), 3000);
  ASSERT_EQ(packets.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::uint8_t* payload = packets[i].data() + 12;
    EXPECT_EQ(payload[0], 0x60 | 28);  // FU indicator: F and NRI of the NAL, type FU-A
    std::uint8_t start = i == 0 ? 0x80 : 0, end = i == 2 ? 0x40 : 0;
    EXPECT_EQ(payload[1], start | end | 5);
  }
  EXPECT_EQ(packets[0].size(), 1180u);  // full fragments use the whole size
}

TEST(H264Packetizer, ConsecutiveFramesContinue) {
  H264Packetizer pk(96, 1, 100, 0);
  const auto small = annexB({nal(0x41, 100)});
  std::uint16_t seq = 100;
  for (std::uint32_t frame = 0; frame < 3; ++frame) {
    const auto& packets = pk.packetize(small, 1500);
    ASSERT_EQ(packets.size(), 1u);
    auto h = parseRtp(packets[0]);
    EXPECT_EQ(h->sequence, seq++);
    EXPECT_EQ(h->timestamp, frame * 1500);
  }
}

TEST(H264Packetizer, NalUnitsOfAByteStream) {
  // Trailing zero bytes after a NAL unit and a stream that starts with garbage before the first
  // start code.
  const std::vector<std::uint8_t> stream = {0xAA, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00,
                                            0x00, 0x00, 0x01, 0x68, 0xCE, 0x00, 0x00, 0x01};
  std::vector<Nal> nals;
  forEachNal(stream, [&](Bytes n) { nals.emplace_back(n.begin(), n.end()); });
  EXPECT_EQ(nals, (std::vector<Nal>{{0x67, 0x42}, {0x68, 0xCE}}));
}

}  // namespace
}  // namespace wl::sessions::media
