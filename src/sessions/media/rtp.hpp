// RTP packets read and rewritten in place (RFC 3550 §5.1, header extensions RFC 8285), and the
// first-byte demultiplexing of one ICE component's traffic (RFC 7983, RFC 5761 §4). Nothing here
// allocates: every function works on the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wl::sessions::media {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// Big-endian fields.
inline std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t load24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}
inline std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// What arrives on the one bundled component, by its first byte (RFC 7983 §7) and, for RTP
// versus RTCP, by the second byte (RFC 5761 §4: RTCP packet types 192 to 223).
enum class PacketClass : std::uint8_t { Stun, Dtls, Rtp, Rtcp, Other };
PacketClass classify(Bytes packet);

inline constexpr std::size_t kRtpFixedHeader = 12;

// The header of one RTP packet as found in its bytes; offsets index the packet it was read from.
struct RtpHeader {
  bool padding = false;
  bool extension = false;
  bool marker = false;
  std::uint8_t csrcCount = 0;
  std::uint8_t payloadType = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t extensionProfile = 0;  // 0xBEDE one-byte, 0x100x two-byte (RFC 8285 §4.2, §4.3)
  std::size_t extensionOffset = 0;     // first byte of the extension data, after its 4-byte header
  std::size_t extensionSize = 0;       // bytes of extension data (a multiple of 4)
  std::size_t payloadOffset = 0;       // the header's total size
  std::size_t payloadSize = 0;         // without the padding
};

// Reads a version-2 RTP header; nullopt when the bytes cannot be one (too short, wrong version,
// CSRC list, extension or padding running past the end).
std::optional<RtpHeader> parseRtp(Bytes packet);

// One header extension element's data (RFC 8285), or nullopt when the packet has no element with
// that id (1 to 14 in the one-byte form, 1 to 255 in the two-byte form).
std::optional<Bytes> findExtension(Bytes packet, const RtpHeader& header, std::uint8_t id);

// The transport-wide sequence number (draft-holmer-rmcat-transport-wide-cc-extensions-01 §2)
// carried in extension `id`, or nullopt.
std::optional<std::uint16_t> transportSequence(Bytes packet, const RtpHeader& header, std::uint8_t id);

// Field rewrites in place; the packet must have passed parseRtp.
inline void setMarker(MutableBytes p, bool marker) {
  p[1] = static_cast<std::uint8_t>((p[1] & 0x7F) | (marker ? 0x80 : 0));
}
inline void setPayloadType(MutableBytes p, std::uint8_t pt) {
  p[1] = static_cast<std::uint8_t>((p[1] & 0x80) | (pt & 0x7F));
}
inline void setSequence(MutableBytes p, std::uint16_t seq) { store16(p.data() + 2, seq); }
inline void setTimestamp(MutableBytes p, std::uint32_t ts) { store32(p.data() + 4, ts); }
inline void setSsrc(MutableBytes p, std::uint32_t ssrc) { store32(p.data() + 8, ssrc); }
inline std::uint16_t sequenceOf(Bytes p) { return load16(p.data() + 2); }

// Drops the header extension without moving the payload: the fixed header and CSRC list are moved
// up over the extension and the extension bit cleared. Returns the same packet without its
// extension, which begins `header.extensionSize + 4` bytes later in the caller's buffer (the whole
// packet when it had none).
MutableBytes stripExtension(MutableBytes packet, const RtpHeader& header);

// Writes a 12-byte header without CSRCs or extension; `out` must hold at least 12 bytes.
void writeRtpHeader(MutableBytes out, bool marker, std::uint8_t payloadType, std::uint16_t sequence,
                    std::uint32_t timestamp, std::uint32_t ssrc);

// Sequence-number order modulo 2^16 (RFC 3550 Appendix A.1): true when `a` comes after `b`.
inline bool sequenceNewer(std::uint16_t a, std::uint16_t b) {
  return a != b && static_cast<std::uint16_t>(a - b) < 0x8000;
}

}  // namespace wl::sessions::media
