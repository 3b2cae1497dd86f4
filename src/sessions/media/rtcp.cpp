/*
 * Decodes received RTCP and encodes outgoing RTCP on the caller's bytes. On input, RtcpReader cuts
 * a compound into packets whose length and padding it has checked, and the parse functions test
 * type and size before loading fields; block lists, names and FCI data in their results are views,
 * so the buffer must outlive them. On output, the RtcpWriter methods compute a packet's full size,
 * claim it with reserve and then fill in the fields, so a refusal comes before any byte is
 * written. Feedback messages share a twelve-byte start, which parseFeedback reads for parseTwcc
 * and parseRemb.
 */
#include "sessions/media/rtcp.hpp"

#include <cstring>

namespace wl::sessions::media {

namespace {

constexpr std::size_t kHeader = 4;
constexpr std::size_t kBlock = 24;
constexpr std::size_t kSenderInfo = 20;
constexpr std::size_t kFeedbackHeader = 12;

// Forward distance modulo 2^16, so a run across the wrap still packs: pid 65535 and seq 2 give 3.
// A seq just behind pid gives a value near 65535, which ends the entry in nack.
std::uint32_t blpSpan(std::uint16_t pid, std::uint16_t seq) { return static_cast<std::uint16_t>(seq - pid); }

void writeBlock(std::uint8_t* at, const ReportBlock& b) {
  store32(at, b.ssrc);
  at[4] = b.fractionLost;
  // 24-bit two's complement, clamped to what fits (RFC 3550 §6.4.1).
  std::int32_t lost = b.cumulativeLost;
  // Clamping must come before the mask below: unclamped, a loss of 0x800000 would be stored as the
  // most negative count.
  if (lost > 0x7FFFFF) lost = 0x7FFFFF;
  if (lost < -0x800000) lost = -0x800000;
  store24(at + 5, static_cast<std::uint32_t>(lost) & 0xFFFFFF);
  store32(at + 8, b.highestSequence);
  store32(at + 12, b.jitter);
  store32(at + 16, b.lastSenderReport);
  store32(at + 20, b.delaySinceLastSenderReport);
}

}  // namespace

bool RtcpReader::next(RtcpPacket& packet) {
  // A malformed packet ends the walk for good, since without a sound header the start of the next
  // packet is unknown.
  if (rest_.empty() || malformed_) return false;
  if (rest_.size() < kHeader || (rest_[0] >> 6) != 2) {
    malformed_ = true;
    return false;
  }
  // The length field counts 32-bit words minus one, so 6 means 28 bytes and the size is never
  // below the 4-byte header.
  std::size_t size = (static_cast<std::size_t>(load16(rest_.data() + 2)) + 1) * 4;
  if (size > rest_.size()) {
    malformed_ = true;
    return false;
  }
  std::size_t content = size;
  if (rest_[0] & 0x20) {
    // RFC 3550 §6.4.1: only the last packet of a compound may be padded.
    std::size_t pad = rest_[size - 1];
    // A pad count of 0 would not cover its own octet, and one above size - 4 would eat into the
    // header.
    if (size != rest_.size() || pad == 0 || pad > size - kHeader) {
      malformed_ = true;
      return false;
    }
    content = size - pad;
  }
  packet.type = rest_[1];
  packet.count = rest_[0] & 0x1F;
  packet.bytes = rest_.first(content);
  rest_ = rest_.subspan(size);
  return true;
}

ReportBlock ReportBlocks::operator[](std::size_t i) const {
  // There is no bounds check: i must be below size().
  const std::uint8_t* at = bytes.data() + i * kBlock;
  ReportBlock b;
  b.ssrc = load32(at);
  b.fractionLost = at[4];
  std::uint32_t lost = load24(at + 5);
  // Sign-extends 24 bits by filling the top byte when bit 23 is set: 0xFFFFFF becomes -1, while
  // 0x7FFFFF stays 8388607.
  b.cumulativeLost = static_cast<std::int32_t>(lost & 0x800000 ? lost | 0xFF000000u : lost);
  b.highestSequence = load32(at + 8);
  b.jitter = load32(at + 12);
  b.lastSenderReport = load32(at + 16);
  b.delaySinceLastSenderReport = load32(at + 20);
  return b;
}

std::optional<SenderReport> parseSenderReport(const RtcpPacket& p) {
  if (p.type != rtcp::kSenderReport) return std::nullopt;
  // The fixed part is 4 + 4 + 20 = 28 bytes, which is where the blocks start; with two blocks 76
  // bytes are needed. Bytes beyond that are accepted and ignored.
  std::size_t need = kHeader + 4 + kSenderInfo + kBlock * p.count;
  if (p.bytes.size() < need) return std::nullopt;
  const std::uint8_t* d = p.bytes.data();
  SenderReport r;
  r.ssrc = load32(d + 4);
  r.info.ntpTime = static_cast<std::uint64_t>(load32(d + 8)) << 32 | load32(d + 12);
  r.info.rtpTimestamp = load32(d + 16);
  r.info.packetCount = load32(d + 20);
  r.info.octetCount = load32(d + 24);
  r.blocks.bytes = p.bytes.subspan(28, kBlock * p.count);
  return r;
}

std::optional<ReceiverReport> parseReceiverReport(const RtcpPacket& p) {
  if (p.type != rtcp::kReceiverReport) return std::nullopt;
  if (p.bytes.size() < kHeader + 4 + kBlock * p.count) return std::nullopt;
  ReceiverReport r;
  r.ssrc = load32(p.bytes.data() + 4);
  r.blocks.bytes = p.bytes.subspan(8, kBlock * p.count);
  return r;
}

std::optional<SdesCname> parseSdesCname(const RtcpPacket& p) {
  if (p.type != rtcp::kSdes || p.count == 0 || p.bytes.size() < kHeader + 4) return std::nullopt;
  const std::uint8_t* d = p.bytes.data();
  const std::size_t n = p.bytes.size();
  SdesCname out;
  out.ssrc = load32(d + 4);
  std::size_t at = 8;
  while (at < n && d[at] != 0) {  // item type 0 ends the chunk
    // The type octet lies inside the packet, but its length octet may not.
    if (at + 2 > n) return std::nullopt;
    std::uint8_t type = d[at];
    std::size_t len = d[at + 1];
    if (at + 2 + len > n) return std::nullopt;
    if (type == 1) {
      // The name points into the packet, and no terminating zero is guaranteed after it.
      out.cname = std::string_view(reinterpret_cast<const char*>(d + at + 2), len);
      return out;
    }
    at += 2 + len;
  }
  // Reached when the first chunk or the packet ends before a CNAME item; later chunks are not
  // searched.
  return std::nullopt;
}

std::optional<Bytes> parseBye(const RtcpPacket& p) {
  // A count of 0 gives an empty list rather than nullopt. Any bytes after the SSRCs, such as a
  // reason text, are left out.
  if (p.type != rtcp::kBye || p.bytes.size() < kHeader + 4u * p.count) return std::nullopt;
  return p.bytes.subspan(kHeader, 4u * p.count);
}

std::optional<Feedback> parseFeedback(const RtcpPacket& p) {
  // The message type in count is not looked at, so the caller has to choose the FCI's format, for
  // example with isNack or isPli.
  if ((p.type != rtcp::kTransportFeedback && p.type != rtcp::kPayloadFeedback) || p.bytes.size() < kFeedbackHeader)
    return std::nullopt;
  Feedback f;
  f.senderSsrc = load32(p.bytes.data() + 4);
  f.mediaSsrc = load32(p.bytes.data() + 8);
  f.fci = p.bytes.subspan(kFeedbackHeader);
  return f;
}

std::optional<Remb> parseRemb(const Feedback& f) {
  const Bytes& c = f.fci;
  if (c.size() < 8 || std::memcmp(c.data(), "REMB", 4) != 0) return std::nullopt;
  std::size_t count = c[4];
  if (c.size() < 8 + 4 * count) return std::nullopt;
  unsigned exponent = c[5] >> 2;
  // The six exponent bits share an octet with the top two mantissa bits. Octets 0x0B 0xD0 0x90
  // give exponent 2 and mantissa 250000, hence 1000000 bit/s. Exponents up to 46 fit because 18 +
  // 46 = 64 bits.
  std::uint64_t mantissa = (static_cast<std::uint64_t>(c[5] & 3) << 16) | load16(c.data() + 6);
  Remb r;
  // 18-bit mantissa shifted by up to 63 would overflow; such an estimate means "unbounded".
  r.bitrate = exponent > 46 ? UINT64_MAX : mantissa << exponent;
  r.ssrcs = c.subspan(8, 4 * count);
  return r;
}

std::optional<TwccFeedback> parseTwcc(const RtcpPacket& p) {
  if (!isTwcc(p)) return std::nullopt;
  auto f = parseFeedback(p);
  // parseFeedback vouches only for the common 12 bytes; the fields read below take 8 more.
  if (!f || f->fci.size() < 8) return std::nullopt;
  const std::uint8_t* d = f->fci.data();
  TwccFeedback t;
  t.senderSsrc = f->senderSsrc;
  t.mediaSsrc = f->mediaSsrc;
  t.baseSequence = load16(d);
  t.statusCount = load16(d + 2);
  std::uint32_t ref = load24(d + 4);
  t.referenceTime = static_cast<std::int32_t>(ref & 0x800000 ? ref | 0xFF000000u : ref);
  t.feedbackCount = d[7];
  // Not validated against statusCount here; forEachTwccPacket finds a shortage while walking.
  t.chunksAndDeltas = f->fci.subspan(8);
  return t;
}

// The size must be a multiple of 4 from 4 to 262144, as reserve enforces; 28 bytes are stored as
// 6. A count above 31 would silently lose its high bits, so the writers with variable counts check
// it first.
void writeRtcpHeader(std::uint8_t* at, std::uint8_t count, std::uint8_t type, std::size_t size) {
  at[0] = static_cast<std::uint8_t>(0x80 | (count & 0x1F));
  at[1] = type;
  store16(at + 2, static_cast<std::uint16_t>(size / 4 - 1));
}

std::uint8_t* RtcpWriter::reserve(std::size_t size) {
  // size_ never exceeds out_.size(), so the subtraction cannot wrap. The upper limit is 65536
  // words, the most a 16-bit length field can express.
  if (sealed_ || size % 4 != 0 || size < kHeader || size > 4 * 65536 || out_.size() - size_ < size) return nullptr;
  std::uint8_t* at = out_.data() + size_;
  // The claimed bytes still hold the buffer's old contents and already count as written, so the
  // caller must fill all of them.
  size_ += size;
  return at;
}

bool RtcpWriter::senderReport(std::uint32_t ssrc, const SenderInfo& info, std::span<const ReportBlock> blocks) {
  if (blocks.size() > 31) return false;
  std::size_t size = kHeader + 4 + kSenderInfo + kBlock * blocks.size();
  std::uint8_t* at = reserve(size);
  if (!at) return false;
  writeRtcpHeader(at, static_cast<std::uint8_t>(blocks.size()), rtcp::kSenderReport, size);
  store32(at + 4, ssrc);
  store32(at + 8, static_cast<std::uint32_t>(info.ntpTime >> 32));
  store32(at + 12, static_cast<std::uint32_t>(info.ntpTime));
  store32(at + 16, info.rtpTimestamp);
  store32(at + 20, info.packetCount);
  store32(at + 24, info.octetCount);
  for (std::size_t i = 0; i < blocks.size(); ++i) writeBlock(at + 28 + kBlock * i, blocks[i]);
  return true;
}

bool RtcpWriter::receiverReport(std::uint32_t ssrc, std::span<const ReportBlock> blocks) {
  if (blocks.size() > 31) return false;
  std::size_t size = kHeader + 4 + kBlock * blocks.size();
  std::uint8_t* at = reserve(size);
  if (!at) return false;
  writeRtcpHeader(at, static_cast<std::uint8_t>(blocks.size()), rtcp::kReceiverReport, size);
  store32(at + 4, ssrc);
  for (std::size_t i = 0; i < blocks.size(); ++i) writeBlock(at + 8 + kBlock * i, blocks[i]);
  return true;
}

bool RtcpWriter::sdesCname(std::uint32_t ssrc, std::string_view cname) {
  if (cname.size() > 255) return false;
  // SSRC, the CNAME item, then at least one zero octet ending the item list, padded to 32 bits.
  std::size_t size = (kHeader + 4 + 2 + cname.size() + 1 + 3) / 4 * 4;
  std::uint8_t* at = reserve(size);
  if (!at) return false;
  // Zeroing first supplies both the terminating octet and the padding. A 5-byte name needs exactly
  // 4 + 4 + 2 + 5 + 1 = 16 bytes; a 6-byte name needs 17 and is padded to 20.
  std::memset(at, 0, size);
  writeRtcpHeader(at, 1, rtcp::kSdes, size);
  store32(at + 4, ssrc);
  at[8] = 1;
  at[9] = static_cast<std::uint8_t>(cname.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!cname.empty()) std::memcpy(at + 10, cname.data(), cname.size());
  return true;
}

bool RtcpWriter::bye(std::span<const std::uint32_t> ssrcs) {
  if (ssrcs.size() > 31) return false;
  std::size_t size = kHeader + 4 * ssrcs.size();
  std::uint8_t* at = reserve(size);
  if (!at) return false;
  writeRtcpHeader(at, static_cast<std::uint8_t>(ssrcs.size()), rtcp::kBye, size);
  for (std::size_t i = 0; i < ssrcs.size(); ++i) store32(at + 4 + 4 * i, ssrcs[i]);
  return true;
}

bool RtcpWriter::nack(std::uint32_t senderSsrc, std::uint32_t mediaSsrc, std::span<const std::uint16_t> lost) {
  if (lost.empty()) return false;
  // Greedy packing: each entry starts at the first number its predecessors did not cover and
  // takes every later number within the next 16 (RFC 4585 §6.2.1). Two passes: count, then write.
  auto pack = [&](std::uint8_t* fci) {
    std::size_t entries = 0;
    std::size_t i = 0;
    // For 10, 11, 13, 30 the first entry has pid 10; distances 1 and 3 set bits 0 and 2, so blp is
    // 5, and 30 at distance 20 ends it. The second entry is pid 30 with blp 0. Unsorted input is
    // still covered but may take more entries: 11, 10 needs two.
    while (i < lost.size()) {
      std::uint16_t pid = lost[i];
      std::uint16_t blp = 0;
      std::size_t j = i + 1;
      for (; j < lost.size(); ++j) {
        std::uint32_t d = blpSpan(pid, lost[j]);
        if (d == 0) continue;  // a repeat of the PID
        if (d > 16) break;
        blp = static_cast<std::uint16_t>(blp | 1u << (d - 1));
      }
      if (fci) {
        store16(fci + 4 * entries, pid);
        store16(fci + 4 * entries + 2, blp);
      }
      ++entries;
      i = j;
    }
    return entries;
  };
  // Counting with the same lambda that writes gives the exact size before reserve, which has no
  // way to hand space back.
  std::size_t size = kFeedbackHeader + 4 * pack(nullptr);
  std::uint8_t* at = reserve(size);
  if (!at) return false;
  writeRtcpHeader(at, rtcp::kFmtNack, rtcp::kTransportFeedback, size);
  store32(at + 4, senderSsrc);
  store32(at + 8, mediaSsrc);
  pack(at + kFeedbackHeader);
  return true;
}

bool RtcpWriter::pli(std::uint32_t senderSsrc, std::uint32_t mediaSsrc) {
  std::uint8_t* at = reserve(kFeedbackHeader);
  if (!at) return false;
  writeRtcpHeader(at, rtcp::kFmtPli, rtcp::kPayloadFeedback, kFeedbackHeader);
  store32(at + 4, senderSsrc);
  store32(at + 8, mediaSsrc);
  return true;
}

bool RtcpWriter::fir(std::uint32_t senderSsrc, std::uint32_t mediaSsrc, std::uint8_t sequenceNumber) {
  std::size_t size = kFeedbackHeader + 8;
  std::uint8_t* at = reserve(size);
  if (!at) return false;
  writeRtcpHeader(at, rtcp::kFmtFir, rtcp::kPayloadFeedback, size);
  store32(at + 4, senderSsrc);
  store32(at + 8, 0);  // RFC 5104 §4.3.1.2: the media source SSRC is unused, the FCI names it
  store32(at + 12, mediaSsrc);
  at[16] = sequenceNumber;
  at[17] = at[18] = at[19] = 0;
  return true;
}

bool RtcpWriter::remb(std::uint32_t senderSsrc, std::uint64_t bitrate, std::span<const std::uint32_t> ssrcs) {
  if (ssrcs.size() > 255) return false;
  std::size_t size = kFeedbackHeader + 8 + 4 * ssrcs.size();
  std::uint8_t* at = reserve(size);
  if (!at) return false;
  writeRtcpHeader(at, rtcp::kFmtAfb, rtcp::kPayloadFeedback, size);
  store32(at + 4, senderSsrc);
  store32(at + 8, 0);
  std::memcpy(at + 12, "REMB", 4);
  at[16] = static_cast<std::uint8_t>(ssrcs.size());
  // Finds the smallest exponent that brings the rate below 2^18: 1000000 becomes 250000 with
  // exponent 2. Bits shifted out are lost, so the rate rounds down. Even UINT64_MAX stops at 46,
  // the highest exponent parseRemb shifts by.
  unsigned exponent = 0;
  while (exponent < 63 && (bitrate >> exponent) >= (1u << 18)) ++exponent;
  std::uint32_t mantissa = static_cast<std::uint32_t>(bitrate >> exponent);
  at[17] = static_cast<std::uint8_t>(exponent << 2 | (mantissa >> 16 & 3));
  store16(at + 18, static_cast<std::uint16_t>(mantissa));
  for (std::size_t i = 0; i < ssrcs.size(); ++i) store32(at + 20 + 4 * i, ssrcs[i]);
  return true;
}

}  // namespace wl::sessions::media
