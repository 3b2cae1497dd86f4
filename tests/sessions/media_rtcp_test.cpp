/*
 * Checks the RTCP writer, reader and parsers, against each other and against hand-written bytes.
 * In the round trips an RtcpWriter appends packets to a fixed array, readAll splits the result
 * with an RtcpReader, and each packet goes to the parser or forEach walker for its kind. Damaged
 * input is spelled out byte by byte and falls into two groups: compounds whose framing is broken,
 * which the reader has to stop at, and packets whose framing is right but whose content is too
 * short, which the parsers have to refuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "sessions/media/rtcp.hpp"

namespace wl::sessions::media {
namespace {

using Buffer = std::vector<std::uint8_t>;

// next() returns false both at a proper end and at damage, so the optional `malformed` is what
// tells them apart. Packets read before the damage are kept in the result.
std::vector<RtcpPacket> readAll(Bytes compound, bool* malformed = nullptr) {
  std::vector<RtcpPacket> out;
  RtcpReader r(compound);
  RtcpPacket p;
  while (r.next(p)) out.push_back(p);
  if (malformed) *malformed = r.malformed();
  return out;
}

// Writes one compound holding every kind the writer is asked for, then checks the packets by
// index; the indices below follow the order of the writes.
TEST(Rtcp, CompoundRoundTrip) {
  std::array<std::uint8_t, 1500> buf{};
  RtcpWriter w(buf);
  // The loss count is a signed 24-bit field: -3 needs its sign extended when read back, and
  // 0x7FFFFF is the largest value that fits.
  const ReportBlock blocks[] = {
      {0x11111111, 25, -3, 0x00010005, 40, 0xABCD1234, 6553},
      {0x22222222, 255, 0x7FFFFF, 0xFFFFFFFF, 0, 0, 0},
  };
  ASSERT_TRUE(w.senderReport(0xCAFEBABE, SenderInfo{0x0123456789ABCDEFull, 90000, 1000, 1200000}, blocks));
  ASSERT_TRUE(w.sdesCname(0xCAFEBABE, "wayloft"));
  ASSERT_TRUE(w.pli(1, 0x33333333));
  ASSERT_TRUE(w.fir(1, 0x44444444, 7));
  const std::uint32_t rembSsrcs[] = {0x55555555, 0x66666666};
  ASSERT_TRUE(w.remb(1, 3500000, rembSsrcs));
  // Needs two NACK entries: the one starting at 100 reaches 16 numbers further, to 116, so 117
  // starts another.
  const std::uint16_t lost[] = {100, 101, 116, 117};
  ASSERT_TRUE(w.nack(1, 0x77777777, lost));
  const std::uint32_t gone[] = {0xCAFEBABE};
  ASSERT_TRUE(w.bye(gone));
  ASSERT_TRUE(w.receiverReport(2, {}));
  // RTCP lengths count 32-bit words, so the writer has to pad. The CNAME packet shows it: 4 header
  // bytes, 4 of SSRC, 2 of item header and 7 of text make 17, which becomes 20.
  EXPECT_EQ(w.size() % 4, 0u);

  // Starts out true so that the check below also proves readAll has set it.
  bool malformed = true;
  auto packets = readAll(w.bytes(), &malformed);
  EXPECT_FALSE(malformed);
  ASSERT_EQ(packets.size(), 8u);

  auto sr = parseSenderReport(packets[0]);
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->ssrc, 0xCAFEBABEu);
  EXPECT_EQ(sr->info.ntpTime, 0x0123456789ABCDEFull);
  EXPECT_EQ(sr->info.rtpTimestamp, 90000u);
  EXPECT_EQ(sr->info.packetCount, 1000u);
  EXPECT_EQ(sr->info.octetCount, 1200000u);
  ASSERT_EQ(sr->blocks.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ReportBlock b = sr->blocks[i];
    EXPECT_EQ(b.ssrc, blocks[i].ssrc);
    EXPECT_EQ(b.fractionLost, blocks[i].fractionLost);
    EXPECT_EQ(b.cumulativeLost, blocks[i].cumulativeLost);  // the negative one too
    EXPECT_EQ(b.highestSequence, blocks[i].highestSequence);
    EXPECT_EQ(b.jitter, blocks[i].jitter);
    EXPECT_EQ(b.lastSenderReport, blocks[i].lastSenderReport);
    EXPECT_EQ(b.delaySinceLastSenderReport, blocks[i].delaySinceLastSenderReport);
  }

  auto cname = parseSdesCname(packets[1]);
  ASSERT_TRUE(cname);
  EXPECT_EQ(cname->ssrc, 0xCAFEBABEu);
  EXPECT_EQ(cname->cname, "wayloft");

  ASSERT_TRUE(isPli(packets[2]));
  EXPECT_EQ(parseFeedback(packets[2])->mediaSsrc, 0x33333333u);

  ASSERT_TRUE(isFir(packets[3]));
  std::vector<std::pair<std::uint32_t, std::uint8_t>> firs;
  forEachFirEntry(parseFeedback(packets[3])->fci, [&](std::uint32_t s, std::uint8_t n) { firs.emplace_back(s, n); });
  EXPECT_EQ(firs, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{0x44444444, 7}}));

  auto remb = parseRemb(*parseFeedback(packets[4]));
  ASSERT_TRUE(remb);
  // Comes back exactly because 3500000 is 218750 * 2^4, and 218750 fits the 18-bit mantissa.
  EXPECT_EQ(remb->bitrate, 3500000u);
  // `ssrcs` is raw bytes, not a list of numbers: two SSRCs take 8 bytes and the second starts at
  // offset 4. The BYE list below is read the same way.
  ASSERT_EQ(remb->ssrcs.size(), 8u);
  EXPECT_EQ(load32(remb->ssrcs.data() + 4), 0x66666666u);

  ASSERT_TRUE(isNack(packets[5]));
  auto nack = parseFeedback(packets[5]);
  EXPECT_EQ(nack->mediaSsrc, 0x77777777u);
  std::vector<std::uint16_t> got;
  forEachNacked(nack->fci, [&](std::uint16_t s) { got.push_back(s); });
  EXPECT_EQ(got, std::vector<std::uint16_t>(std::begin(lost), std::end(lost)));

  auto bye = parseBye(packets[6]);
  ASSERT_TRUE(bye);
  ASSERT_EQ(bye->size(), 4u);
  EXPECT_EQ(load32(bye->data()), 0xCAFEBABEu);

  auto rr = parseReceiverReport(packets[7]);
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->ssrc, 2u);
  EXPECT_EQ(rr->blocks.size(), 0u);
}

// What Chromium sends when a viewer's decoder needs a picture: a reduced-size PLI alone.
TEST(Rtcp, ReadsAReducedSizePli) {
  // 0x81 is version 2 with format 1, 0xCE is packet type 206, and a length of 2 means two words
  // after the first, 12 bytes in total.
  const Buffer pli = {0x81, 0xCE, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
  auto packets = readAll(pli);
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_TRUE(isPli(packets[0]));
  auto fb = parseFeedback(packets[0]);
  EXPECT_EQ(fb->senderSsrc, 1u);
  EXPECT_EQ(fb->mediaSsrc, 0x12345678u);
}

// Bit i of the BLP stands for PID + i + 1. For {5, 6, 21}, 6 sets bit 0 and 21 sets bit 15, giving
// 0x8001. The sum wraps at 16 bits: from 0xFFFE, the numbers 0xFFFF, 0 and 1 set bits 0 to 2,
// giving 7.
TEST(Rtcp, NackPacking) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> lost;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> entries;  // PID, BLP
  };
  const Case cases[] = {
      {"one", {5}, {{5, 0}}},
      {"next sixteen share an entry", {5, 6, 21}, {{5, 0x8001}}},
      {"seventeen apart needs two", {5, 22}, {{5, 0}, {22, 0}}},
      {"wrap", {0xFFFE, 0xFFFF, 0, 1}, {{0xFFFE, 0x0007}}},
      {"repeat of the PID", {9, 9, 10}, {{9, 0x0001}}},
      {"full entry then next", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
       {{0, 0xFFFF}, {17, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 256> buf{};
    RtcpWriter w(buf);
    ASSERT_TRUE(w.nack(1, 2, c.lost));
    auto packets = readAll(w.bytes());
    ASSERT_EQ(packets.size(), 1u);
    auto fb = parseFeedback(packets[0]);
    // An entry takes 4 bytes, the PID first and the BLP after it, both 16 bits wide.
    ASSERT_EQ(fb->fci.size(), 4 * c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(load16(fb->fci.data() + 4 * i), c.entries[i].first);
      EXPECT_EQ(load16(fb->fci.data() + 4 * i + 2), c.entries[i].second);
    }
    // Sets, because a number listed twice, as in {9, 9, 10}, is written once.
    std::set<std::uint16_t> want(c.lost.begin(), c.lost.end()), got;
    forEachNacked(fb->fci, [&](std::uint16_t s) { got.insert(s); });
    EXPECT_EQ(got, want);
  }
  std::array<std::uint8_t, 64> buf{};
  RtcpWriter w(buf);
  // With nothing lost there is no entry to write, and the writer refuses instead of producing an
  // empty NACK.
  EXPECT_FALSE(w.nack(1, 2, {}));
}

TEST(Rtcp, RefusesMalformedCompounds) {
  Buffer pli = {0x81, 0xCE, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2};
  Buffer rr = {0x80, 0xC9, 0x00, 0x01, 0, 0, 0, 3};
  auto join = [](std::initializer_list<Buffer> parts) {
    Buffer out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Buffer longer = pli;
  longer[3] = 3;  // claims 16 bytes
  Buffer version1 = rr;
  version1[0] = 0x40;
  Buffer paddedFirst = rr;
  // 0x20 is the padding bit, and the packet's last octet gives the padding length. Only the last
  // packet of a compound may be padded.
  paddedFirst[0] |= 0x20;
  paddedFirst[7] = 4;
  Buffer paddedLast = rr;
  paddedLast[0] |= 0x20;
  paddedLast[7] = 4;  // the whole SSRC word is padding
  Buffer padTooLarge = rr;
  padTooLarge[0] |= 0x20;
  // The packet is 8 bytes long with a 4-byte header, so at most 4 bytes can be padding.
  padTooLarge[7] = 8;
  struct Case {
    const char* name;
    Buffer bytes;
    // How many packets come out before the reader stops: those ahead of the damaged one are still
    // delivered.
    std::size_t yielded;
    bool malformed;
  };
  const Case cases[] = {
      {"empty", {}, 0, false},
      {"two packets", join({rr, pli}), 2, false},
      {"three bytes", {0x80, 0xC9, 0x00}, 0, true},
      {"length past the end", join({rr, longer}), 1, true},
      {"version 1 second", join({pli, version1}), 1, true},
      {"padding before the last packet", join({paddedFirst, pli}), 0, true},
      {"padding in the last packet", join({pli, paddedLast}), 2, false},
      {"padding past the header", padTooLarge, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool malformed = false;
    auto packets = readAll(c.bytes, &malformed);
    EXPECT_EQ(packets.size(), c.yielded);
    EXPECT_EQ(malformed, c.malformed);
  }
  // A padded packet's content stops before its padding.
  auto packets = readAll(join({pli, paddedLast}));
  EXPECT_EQ(packets[1].bytes.size(), 4u);
  EXPECT_FALSE(parseReceiverReport(packets[1]));
}

// The length words match the buffers, so the reader yields each packet and at(0) is valid. The
// refusal has to come from the parsers comparing counts with the bytes present.
TEST(Rtcp, PacketsTooShortForTheirKind) {
  // Headers whose count promises more than the packet holds.
  Buffer sr = {0x81, 0xC8, 0x00, 0x06, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Two report blocks of 24 bytes are promised, but the packet ends after the sender's SSRC.
  Buffer rr = {0x82, 0xC9, 0x00, 0x01, 0, 0, 0, 1};
  Buffer bye = {0x82, 0xCB, 0x00, 0x01, 0, 0, 0, 1};
  // Ends before the media SSRC, which a feedback packet needs in addition to the sender's.
  Buffer fb = {0x81, 0xCE, 0x00, 0x01, 0, 0, 0, 1};
  Buffer remb = {0x8F, 0xCE, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 2, 0, 0, 1};
  Buffer sdes = {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 1, 9, 'a', 'b'};
  EXPECT_FALSE(parseSenderReport(readAll(sr).at(0)));
  EXPECT_FALSE(parseReceiverReport(readAll(rr).at(0)));
  EXPECT_FALSE(parseBye(readAll(bye).at(0)));
  EXPECT_FALSE(parseFeedback(readAll(fb).at(0)));
  // parseFeedback has to succeed here, since its result is dereferenced; only the REMB content is
  // short.
  EXPECT_FALSE(parseRemb(*parseFeedback(readAll(remb).at(0))));  // two SSRCs promised, none there
  EXPECT_FALSE(parseSdesCname(readAll(sdes).at(0)));             // item runs past the end
}

TEST(Rtcp, RembBitrates) {
  // An 18-bit mantissa: exact below 2^18, otherwise rounded down by less than one part in 2^17.
  for (std::uint64_t bitrate : {0ull, 1ull, 262143ull, 262144ull, 3500000ull, 1000000007ull, 1ull << 40}) {
    SCOPED_TRACE(bitrate);
    std::array<std::uint8_t, 64> buf{};
    RtcpWriter w(buf);
    ASSERT_TRUE(w.remb(1, bitrate, {}));
    auto remb = parseRemb(*parseFeedback(readAll(w.bytes()).at(0)));
    ASSERT_TRUE(remb);
    EXPECT_LE(remb->bitrate, bitrate);
    // For 1000000007 the mantissa is 244140 with exponent 12, which reads back as 999997440. That
    // is 2567 too low, within the allowed 7629.
    EXPECT_GE(remb->bitrate, bitrate - bitrate / (1u << 17));
    if (bitrate < (1u << 18)) {
      EXPECT_EQ(remb->bitrate, bitrate);
    }
  }
}

TEST(Rtcp, WriterRefusesWhatDoesNotFit) {
  // Room for 20 bytes: after the 12-byte PLI only 8 are left. The 0xEE fill makes any stray write
  // show up.
  std::array<std::uint8_t, 20> buf{};
  buf.fill(0xEE);
  RtcpWriter w(buf);
  ASSERT_TRUE(w.pli(1, 2));                                 // 12 bytes
  EXPECT_FALSE(w.fir(1, 2, 3));                             // 20 more do not fit
  EXPECT_FALSE(w.sdesCname(1, std::string(256, 'x')));      // too long for an item
  const ReportBlock many[32] = {};
  EXPECT_FALSE(w.receiverReport(1, many));                  // more than 31 blocks
  // Refused calls leave the size as it was, so the writer can still be used after them.
  EXPECT_EQ(w.size(), 12u);
  EXPECT_EQ(buf[12], 0xEE);  // nothing written past the PLI
  ASSERT_TRUE(w.bye({}));    // 4 bytes fit
  EXPECT_EQ(w.size(), 16u);
  w.seal();
  // Four bytes are still free, enough for this same BYE a moment ago, so the refusal comes from
  // seal() and not from lack of room.
  EXPECT_FALSE(w.bye({}));
}

}  // namespace
}  // namespace wl::sessions::media
