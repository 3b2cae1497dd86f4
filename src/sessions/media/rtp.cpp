/*
 * Sorts incoming packets by their leading bytes, and reads, searches and rewrites RTP headers in
 * the caller's buffer. parseRtp does the bounds checks once and leaves offsets in an RtpHeader.
 * findExtension, transportSequence and stripExtension index with those offsets without checking
 * them against the packet again, so they need the header parsed from that same, unaltered packet.
 */
#include "sessions/media/rtp.hpp"

#include <cstring>

namespace wl::sessions::media {

PacketClass classify(Bytes packet) {
  if (packet.empty()) return PacketClass::Other;
  std::uint8_t b = packet[0];
  if (b <= 3) return PacketClass::Stun;
  if (b >= 20 && b <= 63) return PacketClass::Dtls;
  if (b >= 128 && b <= 191) {
    if (packet.size() < 2) return PacketClass::Other;
    std::uint8_t pt = packet[1];
    // In RTP this octet is the marker bit above the payload type, so payload types 64 to 95 with
    // the marker set read as 192 to 223 and are classed as RTCP.
    return pt >= 192 && pt <= 223 ? PacketClass::Rtcp : PacketClass::Rtp;
  }
  return PacketClass::Other;
}

std::optional<RtpHeader> parseRtp(Bytes p) {
  if (p.size() < kRtpFixedHeader || (p[0] >> 6) != 2) return std::nullopt;
  RtpHeader h;
  h.padding = (p[0] & 0x20) != 0;
  h.extension = (p[0] & 0x10) != 0;
  h.csrcCount = p[0] & 0x0F;
  h.marker = (p[1] & 0x80) != 0;
  h.payloadType = p[1] & 0x7F;
  h.sequence = load16(p.data() + 2);
  h.timestamp = load32(p.data() + 4);
  h.ssrc = load32(p.data() + 8);
  std::size_t at = kRtpFixedHeader + 4u * h.csrcCount;
  if (at > p.size()) return std::nullopt;
  if (h.extension) {
    if (at + 4 > p.size()) return std::nullopt;
    h.extensionProfile = load16(p.data() + at);
    // The length counts 32-bit words without the 4-byte extension header: 2 means 8 bytes, and 0
    // is valid.
    h.extensionSize = 4u * load16(p.data() + at + 2);
    h.extensionOffset = at + 4;
    at = h.extensionOffset + h.extensionSize;
    if (at > p.size()) return std::nullopt;
  }
  h.payloadOffset = at;
  std::size_t end = p.size();
  if (h.padding) {
    // RFC 3550 §5.1: the last octet counts the padding octets, itself included.
    std::size_t pad = p[end - 1];
    // When the header fills the whole packet, the octet read is a header byte, but end - at is
    // then 0 and the packet is refused.
    if (pad == 0 || pad > end - at) return std::nullopt;
    end -= pad;
  }
  h.payloadSize = end - at;
  return h;
}

std::optional<Bytes> findExtension(Bytes p, const RtpHeader& h, std::uint8_t id) {
  if (!h.extension || id == 0) return std::nullopt;
  const std::uint8_t* data = p.data() + h.extensionOffset;
  const std::size_t n = h.extensionSize;
  if (h.extensionProfile == 0xBEDE) {  // RFC 8285 §4.2
    if (id > 14) return std::nullopt;
    std::size_t i = 0;
    while (i < n) {
      std::uint8_t b = data[i];
      if (b == 0) {  // padding
        ++i;
        continue;
      }
      std::uint8_t elementId = b >> 4;
      // The low nibble holds the length minus one: 0x32 is id 3 with 3 data bytes.
      std::size_t len = (b & 0x0F) + 1u;
      if (elementId == 15) return std::nullopt;  // reserved: stop reading (§4.2)
      if (i + 1 + len > n) return std::nullopt;
      if (elementId == id) return Bytes(data + i + 1, len);
      i += 1 + len;
    }
    return std::nullopt;
  }
  // The low four bits of this profile may vary, so they are masked off.
  if ((h.extensionProfile & 0xFFF0) == 0x1000) {  // RFC 8285 §4.3
    std::size_t i = 0;
    while (i < n) {
      std::uint8_t elementId = data[i];
      if (elementId == 0) {
        ++i;
        continue;
      }
      if (i + 2 > n) return std::nullopt;
      // Here the length is stored as it is, so a matching element can be empty; transportSequence
      // therefore checks the size itself.
      std::size_t len = data[i + 1];
      if (i + 2 + len > n) return std::nullopt;
      if (elementId == id) return Bytes(data + i + 2, len);
      i += 2 + len;
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> transportSequence(Bytes p, const RtpHeader& h, std::uint8_t id) {
  auto e = findExtension(p, h, id);
  if (!e || e->size() < 2) return std::nullopt;
  return load16(e->data());
}

MutableBytes stripExtension(MutableBytes p, const RtpHeader& h) {
  if (!h.extension) return p;
  std::size_t shift = h.extensionSize + 4;
  std::size_t head = kRtpFixedHeader + 4u * h.csrcCount;
  // Source and target can overlap, hence memmove: with 4 bytes of extension data and no CSRCs, 12
  // bytes move up by 8.
  std::memmove(p.data() + shift, p.data(), head);
  // The offsets in h still count from the old start; in the returned view the payload begins at
  // head.
  MutableBytes out = p.subspan(shift);
  out[0] = static_cast<std::uint8_t>(out[0] & ~0x10);
  return out;
}

void writeRtpHeader(MutableBytes out, bool marker, std::uint8_t payloadType, std::uint16_t sequence,
                    std::uint32_t timestamp, std::uint32_t ssrc) {
  // Version 2, with the padding and extension bits and the CSRC count all zero.
  out[0] = 0x80;
  out[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
  store16(out.data() + 2, sequence);
  store32(out.data() + 4, timestamp);
  store32(out.data() + 8, ssrc);
}

}  // namespace wl::sessions::media
