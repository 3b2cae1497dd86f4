// RTP packets as the transport reads what a participant sends: parseRtp, the header extensions
// the answer keeps (mid, transport-wide sequence), then the forwarder's in-place rewrite.
#include <cstring>
#include <vector>

#include "sessions/media/rtp.hpp"
#include "support.hpp"

// Sets what parseRtp reports against the raw bytes, then the rewritten packet against what
// parseRtp reported. Bytes it refuses end the run. For the rest, the parsed header drives the
// extension lookups and the strip, so its offsets are checked first. The strip and both setters
// work on a copy, which leaves the input untouched as the reference for the comparisons.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wl::sessions::media;
  using wl::fuzz::check;
  Bytes in(data, size);
  PacketClass cls = classify(in);
  auto h = parseRtp(in);
  if (!h) return 0;
  check(cls == PacketClass::Rtp || cls == PacketClass::Rtcp, "a packet read as RTP has an RTP first byte");
  check(h->payloadOffset + h->payloadSize <= size, "the payload lies inside the packet");
  // A minimum only: two CSRCs put the payload at least 8 bytes past the fixed header, and an
  // extension moves it further.
  check(h->payloadOffset >= kRtpFixedHeader + 4u * h->csrcCount, "the payload starts after the CSRCs");
  check(!h->extension || h->extensionOffset + h->extensionSize == h->payloadOffset,
        "the extension ends where the payload starts");
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int id = 1; id <= 255; ++id) {
    auto e = findExtension(in, *h, static_cast<std::uint8_t>(id));
    if (!e) continue;
    check(e->data() >= data + h->extensionOffset && e->data() + e->size() <= data + h->payloadOffset,
          "an extension element lies inside the extension block");
    if (auto seq = transportSequence(in, *h, static_cast<std::uint8_t>(id)))
      check(e->size() >= 2 && *seq == load16(e->data()), "a transport sequence is the element's first two bytes");
  }

  // The forwarder's rewrite on a copy: the same packet without its extension, payload in place.
  std::vector<std::uint8_t> copy(data, data + size);
  MutableBytes out = stripExtension(copy, *h);
  auto again = parseRtp(out);
  check(again.has_value(), "a stripped packet still reads as RTP");
  check(!again->extension, "the extension is gone");
  check(again->sequence == h->sequence && again->timestamp == h->timestamp && again->ssrc == h->ssrc &&
            again->payloadType == h->payloadType && again->marker == h->marker && again->csrcCount == h->csrcCount,
        "the header fields survive");
  // The payload keeps its address, so the header has to move towards it. If the extension took 8
  // bytes and the payload offset falls from 20 to 12, out must begin 8 bytes into copy.
  check(out.data() + again->payloadOffset == copy.data() + h->payloadOffset, "the payload did not move");
  check(again->payloadSize == h->payloadSize &&
            std::memcmp(out.data() + again->payloadOffset, data + h->payloadOffset, h->payloadSize) == 0,
        "the payload is unchanged");
  setSequence(out, static_cast<std::uint16_t>(h->sequence + 1));
  setTimestamp(out, h->timestamp + 1800);
  auto rewritten = parseRtp(out);
  // The cast matters at the wrap: 65535 + 1 is 65536 as an int, which no 16-bit sequence equals,
  // while the cast gives 0.
  check(rewritten && rewritten->sequence == static_cast<std::uint16_t>(h->sequence + 1) &&
            rewritten->timestamp == h->timestamp + 1800 && rewritten->ssrc == h->ssrc,
        "rewrites change only their own field");
  return 0;
}
