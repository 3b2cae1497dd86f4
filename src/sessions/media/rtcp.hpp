// RTCP compound packets read in place and written into the caller's buffer: sender and receiver
// reports, SDES and BYE (RFC 3550 §6), generic NACK, PLI and FIR (RFC 4585 §6, RFC 5104 §4.3.1),
// REMB (draft-alvestrand-rmcat-remb) and transport-wide congestion feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01 §3.1). Reduced-size packets (RFC 5506) are
// read like compound ones: nothing here insists on a report first. No allocation per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sessions/media/rtp.hpp"

namespace wl::sessions::media {

namespace rtcp {
inline constexpr std::uint8_t kSenderReport = 200;
inline constexpr std::uint8_t kReceiverReport = 201;
inline constexpr std::uint8_t kSdes = 202;
inline constexpr std::uint8_t kBye = 203;
inline constexpr std::uint8_t kTransportFeedback = 205;  // RTPFB
inline constexpr std::uint8_t kPayloadFeedback = 206;    // PSFB
// Feedback message types (the header's count field).
inline constexpr std::uint8_t kFmtNack = 1;    // RTPFB, RFC 4585 §6.2.1
inline constexpr std::uint8_t kFmtTwcc = 15;   // RTPFB, transport-wide CC
inline constexpr std::uint8_t kFmtPli = 1;     // PSFB, RFC 4585 §6.3.1
inline constexpr std::uint8_t kFmtFir = 4;     // PSFB, RFC 5104 §4.3.1
inline constexpr std::uint8_t kFmtAfb = 15;    // PSFB application layer feedback (REMB)
}  // namespace rtcp

// One packet of a compound: its type, the header's 5-bit count (reception report count, source
// count or feedback message type) and all of its bytes, header included, padding excluded.
struct RtcpPacket {
  std::uint8_t type = 0;
  std::uint8_t count = 0;
  Bytes bytes;
};

// Walks a compound packet. next() yields each packet in turn and returns false at the end or at
// the first malformed packet (wrong version, a length running past the end, padding outside the
// last packet); malformed() then tells which. Packets before a malformed one have been yielded.
class RtcpReader {
 public:
  explicit RtcpReader(Bytes compound) : rest_(compound) {}
  bool next(RtcpPacket& packet);
  bool malformed() const { return malformed_; }

 private:
  Bytes rest_;
  bool malformed_ = false;
};

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fractionLost = 0;
  std::int32_t cumulativeLost = 0;  // 24-bit signed on the wire
  std::uint32_t highestSequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t lastSenderReport = 0;  // middle 32 bits of the SR's NTP time
  std::uint32_t delaySinceLastSenderReport = 0;  // 1/65536 s
};

struct SenderInfo {
  std::uint64_t ntpTime = 0;
  std::uint32_t rtpTimestamp = 0;
  std::uint32_t packetCount = 0;
  std::uint32_t octetCount = 0;
};

// The report blocks of an SR or RR, read on demand.
struct ReportBlocks {
  Bytes bytes;  // count × 24 bytes
  std::size_t size() const { return bytes.size() / 24; }
  ReportBlock operator[](std::size_t i) const;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  SenderInfo info;
  ReportBlocks blocks;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  ReportBlocks blocks;
};

std::optional<SenderReport> parseSenderReport(const RtcpPacket& packet);
std::optional<ReceiverReport> parseReceiverReport(const RtcpPacket& packet);

// The CNAME item of an SDES packet's first chunk (RFC 3550 §6.5.1), or nullopt.
struct SdesCname {
  std::uint32_t ssrc = 0;
  std::string_view cname;
};
std::optional<SdesCname> parseSdesCname(const RtcpPacket& packet);

// The SSRCs a BYE names (RFC 3550 §6.6), four bytes each.
std::optional<Bytes> parseBye(const RtcpPacket& packet);

// The common part of every RTPFB and PSFB message (RFC 4585 §6.1).
struct Feedback {
  std::uint32_t senderSsrc = 0;
  std::uint32_t mediaSsrc = 0;
  Bytes fci;
};
std::optional<Feedback> parseFeedback(const RtcpPacket& packet);

inline bool isNack(const RtcpPacket& p) { return p.type == rtcp::kTransportFeedback && p.count == rtcp::kFmtNack; }
inline bool isPli(const RtcpPacket& p) { return p.type == rtcp::kPayloadFeedback && p.count == rtcp::kFmtPli; }
inline bool isFir(const RtcpPacket& p) { return p.type == rtcp::kPayloadFeedback && p.count == rtcp::kFmtFir; }
inline bool isTwcc(const RtcpPacket& p) { return p.type == rtcp::kTransportFeedback && p.count == rtcp::kFmtTwcc; }

// Calls f(sequence) for every packet a generic NACK's FCI reports lost: each PID, then each bit
// of its BLP (RFC 4585 §6.2.1), in that order. A trailing partial entry is ignored.
template <class F>
void forEachNacked(Bytes fci, F&& f) {
  for (std::size_t at = 0; at + 4 <= fci.size(); at += 4) {
    std::uint16_t pid = load16(fci.data() + at);
    std::uint16_t blp = load16(fci.data() + at + 2);
    f(pid);
    for (int bit = 0; bit < 16; ++bit)
      if (blp & (1u << bit)) f(static_cast<std::uint16_t>(pid + bit + 1));
  }
}

// Calls f(ssrc, sequenceNumber) for every FIR entry (RFC 5104 §4.3.1.1).
template <class F>
void forEachFirEntry(Bytes fci, F&& f) {
  for (std::size_t at = 0; at + 8 <= fci.size(); at += 8) f(load32(fci.data() + at), fci[at + 4]);
}

// The sender's estimate of a REMB message (its FCI starts with "REMB"), in bits per second.
struct Remb {
  std::uint64_t bitrate = 0;
  Bytes ssrcs;  // four bytes each
};
std::optional<Remb> parseRemb(const Feedback& feedback);

// A transport-wide feedback message, its packets read on demand.
struct TwccFeedback {
  std::uint32_t senderSsrc = 0;
  std::uint32_t mediaSsrc = 0;
  std::uint16_t baseSequence = 0;
  std::uint16_t statusCount = 0;
  std::int32_t referenceTime = 0;  // 24-bit signed, in multiples of 64 ms
  std::uint8_t feedbackCount = 0;
  Bytes chunksAndDeltas;
};
std::optional<TwccFeedback> parseTwcc(const RtcpPacket& packet);

// Calls f(sequence, received, delta) for each of the statusCount packets, delta in 250 µs ticks
// (0 for packets not received). Returns false when the chunks or deltas run out early or a chunk
// is of an unknown kind; the packets before that point have been delivered.
template <class F>
bool forEachTwccPacket(const TwccFeedback& fb, F&& f);

// Writes RTCP packets one after another into the caller's buffer, forming one compound packet.
// Each call returns false, and writes nothing, when the packet does not fit or its arguments
// cannot be encoded (more than 31 blocks, an SDES text over 255 bytes); the buffer is unchanged.
class RtcpWriter {
 public:
  explicit RtcpWriter(MutableBytes out) : out_(out) {}

  bool senderReport(std::uint32_t ssrc, const SenderInfo& info, std::span<const ReportBlock> blocks = {});
  bool receiverReport(std::uint32_t ssrc, std::span<const ReportBlock> blocks);
  bool sdesCname(std::uint32_t ssrc, std::string_view cname);
  bool bye(std::span<const std::uint32_t> ssrcs);
  // The lost sequence numbers in any order; they are packed into PID/BLP pairs.
  bool nack(std::uint32_t senderSsrc, std::uint32_t mediaSsrc, std::span<const std::uint16_t> lost);
  bool pli(std::uint32_t senderSsrc, std::uint32_t mediaSsrc);
  bool fir(std::uint32_t senderSsrc, std::uint32_t mediaSsrc, std::uint8_t sequenceNumber);
  bool remb(std::uint32_t senderSsrc, std::uint64_t bitrate, std::span<const std::uint32_t> ssrcs);
  // Space for one more packet of `size` bytes (a multiple of 4): its first byte, or nullptr.
  // Used by the transport-wide feedback builder, which writes its packet itself.
  std::uint8_t* reserve(std::size_t size);
  // After a packet with padding nothing more may follow (RFC 3550 §6.4.1): later calls fail.
  void seal() { sealed_ = true; }
  bool sealed() const { return sealed_; }

  std::size_t size() const { return size_; }
  std::size_t room() const { return sealed_ ? 0 : out_.size() - size_; }
  Bytes bytes() const { return {out_.data(), size_}; }

 private:
  MutableBytes out_;
  std::size_t size_ = 0;
  bool sealed_ = false;
};

// Writes an RTCP common header (version 2, no padding) for a packet of `size` bytes.
void writeRtcpHeader(std::uint8_t* at, std::uint8_t count, std::uint8_t type, std::size_t size);

// The middle 32 bits of a 64-bit NTP time, as report blocks carry it (RFC 3550 §6.4.1).
inline std::uint32_t compactNtp(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

// ---- template definitions

template <class F>
bool forEachTwccPacket(const TwccFeedback& fb, F&& f) {
  Bytes data = fb.chunksAndDeltas;
  // First pass: the chunks, to find where the deltas start. Status symbols: 0 not received,
  // 1 small delta (1 byte), 2 large delta (2 bytes, signed); 3 is reserved.
  std::size_t at = 0;
  std::uint32_t described = 0;
  while (described < fb.statusCount) {
    if (at + 2 > data.size()) return false;
    std::uint16_t chunk = load16(data.data() + at);
    at += 2;
    if ((chunk & 0x8000) == 0) {
      described += chunk & 0x1FFF;
    } else {
      described += (chunk & 0x4000) ? 7 : 14;
    }
  }
  std::size_t delta = at;
  std::size_t chunkAt = 0;
  std::uint32_t done = 0;
  auto emit = [&](unsigned symbol) -> bool {
    std::uint16_t seq = static_cast<std::uint16_t>(fb.baseSequence + done);
    ++done;
    if (symbol == 0) {
      f(seq, false, 0);
      return true;
    }
    if (symbol == 1) {
      if (delta + 1 > data.size()) return false;
      f(seq, true, static_cast<std::int32_t>(data[delta]));
      delta += 1;
      return true;
    }
    if (symbol == 2) {
      if (delta + 2 > data.size()) return false;
      f(seq, true, static_cast<std::int32_t>(static_cast<std::int16_t>(load16(data.data() + delta))));
      delta += 2;
      return true;
    }
    return false;
  };
  while (done < fb.statusCount) {
    std::uint16_t chunk = load16(data.data() + chunkAt);
    chunkAt += 2;
    if ((chunk & 0x8000) == 0) {  // run length chunk
      unsigned symbol = (chunk >> 13) & 3;
      unsigned run = chunk & 0x1FFF;
      for (unsigned i = 0; i < run && done < fb.statusCount; ++i)
        if (!emit(symbol)) return false;
    } else if ((chunk & 0x4000) == 0) {  // status vector, 14 one-bit symbols
      for (int i = 13; i >= 0 && done < fb.statusCount; --i)
        if (!emit((chunk >> i) & 1)) return false;
    } else {  // status vector, 7 two-bit symbols
      for (int i = 6; i >= 0 && done < fb.statusCount; --i)
        if (!emit((chunk >> (2 * i)) & 3)) return false;
    }
  }
  return true;
}

}  // namespace wl::sessions::media
