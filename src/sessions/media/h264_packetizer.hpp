// RTP packets from H.264 access units in Annex B byte-stream form (RFC 6184, packetisation mode
// 1): a NAL unit that fits goes into one packet (§5.6), a larger one into FU-A fragments (§5.8);
// the last packet of an access unit carries the marker bit (§5.1). Access unit delimiters and
// filler data are left out: they mean nothing to a receiver of RTP; so are NAL units of the
// unspecified types (0, 24 to 31), which a receiver would take for a payload structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "sessions/media/rtp.hpp"

namespace wl::sessions::media {

class H264Packetizer {
 public:
  static constexpr std::size_t kDefaultMaxPacket = 1180;  // RTP header included

  H264Packetizer(std::uint8_t payloadType, std::uint32_t ssrc, std::uint16_t firstSequence,
                 std::uint32_t firstTimestamp, std::size_t maxPacket = kDefaultMaxPacket);

  // Splits one access unit (NAL units after 3- or 4-byte start codes) into packets stamped with
  // the current timestamp, then advances the timestamp by `samples` (90 kHz ticks). The packets
  // stay valid until the next call; their buffers are reused, so steady use does not allocate.
  // An access unit with no NAL unit gives no packets.
  const std::vector<MutableBytes>& packetize(Bytes accessUnit, std::uint32_t samples);

  std::uint16_t nextSequence() const { return sequence_; }
  std::uint32_t timestamp() const { return timestamp_; }

 private:
  std::uint8_t* append(std::size_t size);

  std::uint8_t payloadType_;
  std::uint32_t ssrc_;
  std::uint16_t sequence_;
  std::uint32_t timestamp_;
  std::size_t maxPacket_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::size_t> sizes_;
  std::vector<MutableBytes> packets_;
};

// The index of the first start code (00 00 01) at or after `from`, or the stream's size. It
// looks for the 01 with memchr, which runs at memory speed over slice data, where 01 bytes are
// rare; a byte-by-byte scan cost more than the packetising itself.
inline std::size_t findStartCode(Bytes stream, std::size_t from) {
  const std::size_t n = stream.size();
  for (std::size_t i = from + 2; i < n;) {
    const void* one = std::memchr(stream.data() + i, 1, n - i);
    if (!one) break;
    std::size_t k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - stream.data());
    if (stream[k - 1] == 0 && stream[k - 2] == 0) return k - 2;
    i = k + 1;
  }
  return n;
}

// Calls f(nal) for each NAL unit of an Annex B byte stream, without its start code (three bytes,
// or four with a leading zero); zero bytes that end a NAL unit (trailing_zero_8bits) are not part
// of it.
template <class F>
void forEachNal(Bytes stream, F&& f) {
  const std::size_t n = stream.size();
  std::size_t i = findStartCode(stream, 0);
  while (i < n) {
    std::size_t begin = i + 3;
    std::size_t j = findStartCode(stream, begin);
    std::size_t end = j;
    while (end > begin && stream[end - 1] == 0) --end;
    if (end > begin) f(stream.subspan(begin, end - begin));
    i = j;
  }
}

}  // namespace wl::sessions::media
