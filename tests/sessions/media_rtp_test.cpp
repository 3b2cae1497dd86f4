/*
 * Checks parsing and in-place editing of RTP packets, and the sorting of packets that share one
 * socket. Test packets come from the rtp() builder, and the bad ones are made by damaging a single
 * field of a good one. parseRtp turns a packet into offsets and field values, and findExtension,
 * transportSequence and stripExtension take that result along with the same bytes. After an edit
 * the packet is parsed again to see what a receiver would read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sessions/media/rtp.hpp"

namespace wl::sessions::media {
namespace {

using Packet = std::vector<std::uint8_t>;

// A packet: fixed header (seq 0x1234, ts 0x01020304, ssrc 0xAABBCCDD, PT 96), then the given
// CSRCs, extension block and payload, and `pad` padding octets.
Packet rtp(std::vector<std::uint32_t> csrcs, Packet extension, Packet payload, std::uint8_t pad = 0,
           std::uint16_t profile = 0xBEDE) {
  Packet p(12);
  // 0x80 is version 2, 0x20 the padding flag and 0x10 the extension flag. The CSRC count goes into
  // the low four bits, so at most 15 fit.
  p[0] = static_cast<std::uint8_t>(0x80 | (pad ? 0x20 : 0) | (extension.empty() ? 0 : 0x10) | csrcs.size());
  p[1] = 0x80 | 96;
  store16(p.data() + 2, 0x1234);
  store32(p.data() + 4, 0x01020304);
  store32(p.data() + 8, 0xAABBCCDD);
  for (auto c : csrcs) {
    p.resize(p.size() + 4);
    store32(p.data() + p.size() - 4, c);
  }
  // The length field counts 32-bit words, so the block is first filled up with zeros: {0x10, 0xAA}
  // becomes 4 bytes and a length of 1. An empty block leaves out the extension header as well.
  if (!extension.empty()) {
    while (extension.size() % 4) extension.push_back(0);
    p.resize(p.size() + 4);
    store16(p.data() + p.size() - 4, profile);
    store16(p.data() + p.size() - 2, static_cast<std::uint16_t>(extension.size() / 4));
    p.insert(p.end(), extension.begin(), extension.end());
  }
  p.insert(p.end(), payload.begin(), payload.end());
  // The last padding octet holds the count, itself included, and those before it are zero: a `pad`
  // of 4 appends 0, 0, 0, 4.
  for (int i = 1; i <= pad; ++i) p.push_back(i == pad ? pad : 0);
  return p;
}

TEST(Rtp, ReadsHeaders) {
  struct Case {
    const char* name;
    Packet packet;
    bool ok;
    // The offset counts from the start of the packet, while extensionSize leaves out the 4-byte
    // extension header. With one CSRC and 4 bytes of extension data the payload starts at 12 + 4 +
    // 4 + 4 = 24.
    std::size_t payloadOffset, payloadSize, extensionSize;
  };
  Packet tooShort = rtp({}, {}, {});
  tooShort.pop_back();
  Packet version1 = rtp({}, {}, {1});
  version1[0] = (version1[0] & 0x3F) | 0x40;
  Packet csrcPast = rtp({}, {}, {1, 2, 3});
  csrcPast[0] |= 0x02;  // claims two CSRCs, has three bytes after the header
  Packet extPast = rtp({}, {0x10, 0xAA}, {});
  // Offset 14 is the extension's length field: 12 bytes of fixed header, then 2 of profile.
  store16(extPast.data() + 14, 2);  // claims 8 bytes of extension data, has 4
  Packet padZero = rtp({}, {}, {1, 2, 3}, 1);
  // The count includes its own octet, so zero cannot be right when the padding flag is set.
  padZero.back() = 0;
  Packet padTooBig = rtp({}, {}, {1, 2}, 2);
  // Only 4 bytes follow the header, two of payload and two of padding, so a count of 5 would reach
  // into the header.
  padTooBig.back() = 5;
  const Case cases[] = {
      {"header only", rtp({}, {}, {}), true, 12, 0, 0},
      {"payload", rtp({}, {}, {9, 9, 9}), true, 12, 3, 0},
      {"two CSRCs", rtp({1, 2}, {}, {9}), true, 20, 1, 0},
      {"one-byte extension", rtp({}, {0x10, 0xAA}, {9, 9}), true, 20, 2, 4},
      {"CSRC and extension", rtp({7}, {0x22, 1, 2, 3}, {9}), true, 24, 1, 4},
      {"padding", rtp({}, {}, {9, 9, 9}, 4), true, 12, 3, 0},
      {"all padding", rtp({}, {}, {}, 3), true, 12, 0, 0},
      {"too short", tooShort, false, 0, 0, 0},
      {"version 1", version1, false, 0, 0, 0},
      {"CSRC list past the end", csrcPast, false, 0, 0, 0},
      {"extension past the end", extPast, false, 0, 0, 0},
      {"padding count zero", padZero, false, 0, 0, 0},
      {"padding past the header", padTooBig, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = parseRtp(c.packet);
    ASSERT_EQ(h.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(h->sequence, 0x1234);
    EXPECT_EQ(h->timestamp, 0x01020304u);
    EXPECT_EQ(h->ssrc, 0xAABBCCDDu);
    EXPECT_EQ(h->payloadType, 96);
    EXPECT_TRUE(h->marker);
    EXPECT_EQ(h->payloadOffset, c.payloadOffset);
    EXPECT_EQ(h->payloadSize, c.payloadSize);
    EXPECT_EQ(h->extensionSize, c.extensionSize);
  }
}

// In the one-byte form the high four bits are the id and the low four the length minus one: 0x11
// is id 1 with 2 bytes. 0x1F in the overrun packet thus claims 16 bytes where 3 follow. The
// profile selects the form: 0xBEDE for one-byte, 0x1000 for two-byte.
TEST(Rtp, FindsHeaderExtensions) {
  // One-byte form (RFC 8285 §4.2): id 1 with 2 bytes, a padding octet, id 3 with 1 byte, then id 15
  // which ends the list, so id 4 behind it is not read.
  Packet oneByte = rtp({}, {0x11, 0xAB, 0xCD, 0x00, 0x30, 0x07, 0xF0, 0x40, 0x55}, {1});
  // Two-byte form (§4.3): id 200 with 3 bytes, id 2 with 0 bytes, id 5 with 2 bytes.
  Packet twoByte = rtp({}, {200, 3, 1, 2, 3, 2, 0, 5, 2, 0x12, 0x34}, {1}, 0, 0x1000);
  // An element claiming more bytes than the block holds.
  Packet overrun = rtp({}, {0x1F, 0xAB}, {1});
  struct Case {
    const char* name;
    const Packet* packet;
    std::uint8_t id;
    Packet expected;  // empty with found=false: absent
    bool found;
  };
  const Case cases[] = {
      {"one-byte first", &oneByte, 1, {0xAB, 0xCD}, true},
      {"one-byte after padding", &oneByte, 3, {0x07}, true},
      {"one-byte behind id 15", &oneByte, 4, {}, false},
      {"one-byte absent", &oneByte, 2, {}, false},
      {"one-byte id out of range", &oneByte, 15, {}, false},
      {"two-byte large id", &twoByte, 200, {1, 2, 3}, true},
      {"two-byte empty element", &twoByte, 2, {}, true},
      {"two-byte after empty", &twoByte, 5, {0x12, 0x34}, true},
      {"overrun", &overrun, 1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = parseRtp(*c.packet);
    ASSERT_TRUE(h);
    auto e = findExtension(*c.packet, *h, c.id);
    // Found-but-empty and absent are different results, so presence is checked apart from the
    // content: id 2 of the two-byte packet exists with no data.
    ASSERT_EQ(e.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(Packet(e->begin(), e->end()), c.expected);
    }
  }
  auto h = parseRtp(twoByte);
  EXPECT_EQ(transportSequence(twoByte, *h, 5), 0x1234);
  EXPECT_FALSE(transportSequence(twoByte, *h, 2));  // too short for a sequence number
}

// The fixed header and CSRCs move up against the payload and the packet starts later. Here the
// extension takes 4 + 8 bytes, so the start moves by 12 and the 35-byte packet shrinks to 23.
TEST(Rtp, StripsTheExtensionWithoutMovingThePayload) {
  Packet p = rtp({0x01010101, 0x02020202}, {0x10, 0xAA, 0x21, 1, 2, 3, 4, 5}, {'p', 'a', 'y'});
  auto h = parseRtp(p);
  ASSERT_TRUE(h);
  // Taken before stripping, because the offsets in `h` describe the old layout and do not apply to
  // `out`.
  const std::uint8_t* payload = p.data() + h->payloadOffset;
  MutableBytes out = stripExtension(p, *h);
  auto again = parseRtp(out);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->extension);
  EXPECT_EQ(out.data() + again->payloadOffset, payload);  // the payload stayed where it was
  EXPECT_EQ(again->sequence, 0x1234);
  EXPECT_EQ(again->timestamp, 0x01020304u);
  EXPECT_EQ(again->ssrc, 0xAABBCCDDu);
  EXPECT_TRUE(again->marker);
  ASSERT_EQ(again->csrcCount, 2);
  EXPECT_EQ(load32(out.data() + 12), 0x01010101u);
  EXPECT_EQ(load32(out.data() + 16), 0x02020202u);
  EXPECT_EQ(std::memcmp(out.data() + again->payloadOffset, "pay", 3), 0);
  EXPECT_EQ(out.size(), 12u + 8 + 3);

  Packet plain = rtp({}, {}, {1});
  auto hp = parseRtp(plain);
  // Without an extension there is nothing to remove, and the result starts where the packet did.
  EXPECT_EQ(stripExtension(plain, *hp).data(), plain.data());
}

TEST(Rtp, RewritesFieldsInPlace) {
  Packet p = rtp({}, {}, {1, 2});
  setSequence(p, 0xFFFF);
  setTimestamp(p, 0xFEDCBA98);
  setSsrc(p, 7);
  // Payload type and marker share the second byte, seven bits and one bit, so each setter has to
  // leave the other's bits alone.
  setPayloadType(p, 111);
  setMarker(p, false);
  auto h = parseRtp(p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sequence, 0xFFFF);
  EXPECT_EQ(h->timestamp, 0xFEDCBA98u);
  EXPECT_EQ(h->ssrc, 7u);
  EXPECT_EQ(h->payloadType, 111);
  EXPECT_FALSE(h->marker);
  setMarker(p, true);
  EXPECT_EQ(parseRtp(p)->payloadType, 111);  // the marker does not touch the payload type
}

// The first byte decides between the protocols: in the table 0 and 3 are STUN, 20 to 63 DTLS, and
// 128 to 191 RTP or RTCP. The second byte separates the last two: 200, 206 and 223 are RTCP, 191
// and 224 are RTP. Payload type 96 with the marker set is 224, just outside the RTCP range. A lone
// 0x80 has no second byte to go by and counts as Other.
TEST(Rtp, ClassifiesBundledTraffic) {
  struct Case {
    Packet bytes;
    PacketClass cls;
  };
  const Case cases[] = {
      {{0x00, 0x01}, PacketClass::Stun},     // binding request
      {{0x03, 0x00}, PacketClass::Stun},
      {{0x04, 0x00}, PacketClass::Other},
      {{19}, PacketClass::Other},
      {{20}, PacketClass::Dtls},             // ChangeCipherSpec record (RFC 6347)
      {{22, 0xFE, 0xFD}, PacketClass::Dtls},  // handshake
      {{63}, PacketClass::Dtls},
      {{64}, PacketClass::Other},            // TURN channel data, not expected on our socket
      {{0x80, 96}, PacketClass::Rtp},
      {{0x80, 0x80 | 96}, PacketClass::Rtp},  // marker set
      {{0x81, 200}, PacketClass::Rtcp},       // SR
      {{0x8F, 206}, PacketClass::Rtcp},       // PSFB
      {{0x80, 223}, PacketClass::Rtcp},
      {{0x80, 224}, PacketClass::Rtp},
      {{0x80, 191}, PacketClass::Rtp},
      {{0x80}, PacketClass::Other},
      {{191, 96}, PacketClass::Rtp},
      {{192, 96}, PacketClass::Other},
      {{}, PacketClass::Other},
  };
  for (const auto& c : cases) {
    // The empty packet has no first byte to show, so it is traced as -1.
    SCOPED_TRACE(c.bytes.empty() ? -1 : c.bytes[0]);
    EXPECT_EQ(classify(c.bytes), c.cls);
  }
}

// The first number is newer when its distance from the second, modulo 2^16, is between 1 and
// 0x7FFF. From 0xFFFF to 0 that distance is 1, so 0 is newer. At exactly half the range, 0x8000,
// the answer is false, as it is for equal numbers.
TEST(Rtp, SequenceOrderWraps) {
  EXPECT_TRUE(sequenceNewer(1, 0));
  EXPECT_TRUE(sequenceNewer(0, 0xFFFF));
  EXPECT_TRUE(sequenceNewer(0x7FFF, 0));
  EXPECT_FALSE(sequenceNewer(0x8000, 0));
  EXPECT_FALSE(sequenceNewer(5, 5));
  EXPECT_FALSE(sequenceNewer(0xFFFF, 0));
}

}  // namespace
}  // namespace wl::sessions::media
