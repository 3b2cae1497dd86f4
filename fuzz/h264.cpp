// Access units as native capture hands them to the room (loft_native_video): forEachNal, then the
// packetiser with a packet size set by the first byte, and the packets reassembled as a receiver
// does (RFC 6184 §5.6, §5.8).
#include <vector>

#include "sessions/media/h264_packetizer.hpp"
#include "support.hpp"

// Collects the NAL units that forEachNal finds, packetises the same bytes, then rebuilds the units
// from the packets and compares the two lists. Each packet's RTP fields and size are checked along
// the way, and pending holds the unit being rebuilt while inFragment is true.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wl::sessions::media;
  using wl::fuzz::check;
  if (size < 1) return 0;
  // The minimum of 15 leaves room for a 12-byte RTP header, two fragment bytes and one byte of
  // data.
  const std::size_t maxPacket = 15 + data[0] * 5;  // 15 to 1290 bytes
  Bytes au(data + 1, size - 1);

  std::vector<std::vector<std::uint8_t>> expected;
  forEachNal(au, [&](Bytes nal) {
    check(!nal.empty() && nal.back() != 0, "a NAL unit is not empty and does not end in a zero byte");
    check(nal.data() >= au.data() && nal.data() + nal.size() <= au.data() + au.size(), "a NAL unit lies inside the stream");
    std::uint8_t type = nal[0] & 0x1F;
    // Types 24 and up are left out because RTP payloads use that range for packet kinds of their
    // own, such as 28 below.
    if (type != 9 && type != 12 && type != 0 && type < 24) expected.emplace_back(nal.begin(), nal.end());
  });

  // Starting at 65500 makes the 16-bit sequence wrap early: packet 36 must carry 0.
  H264Packetizer pk(96, 7, 65500, 1000, maxPacket);
  const auto& packets = pk.packetize(au, 3000);
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::uint8_t> pending;
  bool inFragment = false;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto h = parseRtp(packets[i]);
    check(h.has_value(), "a packet reads as RTP");
    check(packets[i].size() <= maxPacket, "a packet keeps to the size limit");
    check(h->sequence == static_cast<std::uint16_t>(65500 + i), "sequence numbers follow one another");
    check(h->timestamp == 1000 && h->payloadType == 96 && h->ssrc == 7, "one timestamp, payload type and SSRC");
    check(h->marker == (i + 1 == packets.size()), "the marker is on the last packet only");
    check(h->payloadSize >= 1, "no empty payload");
    const std::uint8_t* p = packets[i].data() + h->payloadOffset;
    if ((p[0] & 0x1F) != 28) {
      check(!inFragment, "no single NAL packet inside a fragmented one");
      got.emplace_back(p, p + h->payloadSize);
      continue;
    }
    check(h->payloadSize >= 3, "a fragment carries at least one byte");
    bool start = p[1] & 0x80, end = p[1] & 0x40;
    // The start bit must be set exactly when no unit is open, which rules out both a missing and a
    // repeated start.
    check(start != inFragment, "fragments start once and only outside a fragmented unit");
    // The NAL header is not sent as such: its top three bits come from the first byte and its type
    // from the second, so 0x7C and 0x85 give 0x65.
    if (start) pending = {static_cast<std::uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))};
    pending.insert(pending.end(), p + 2, p + h->payloadSize);
    inFragment = !end;
    if (end) got.push_back(pending);
  }
  check(!inFragment, "the last fragment ends its unit");
  check(got == expected, "the receiver gets back every NAL unit but delimiters, filler and unspecified types");
  check(pk.timestamp() == 4000, "the timestamp advances by the frame's duration");
  return 0;
}
