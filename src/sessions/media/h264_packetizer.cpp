#include "sessions/media/h264_packetizer.hpp"

#include <algorithm>
#include <cstring>

namespace wl::sessions::media {

namespace {

constexpr std::uint8_t kNalAud = 9;      // access unit delimiter
constexpr std::uint8_t kNalFiller = 12;  // filler data
constexpr std::uint8_t kFuA = 28;        // RFC 6184 §5.8
constexpr std::size_t kFuHeader = 2;     // FU indicator and FU header

}  // namespace

H264Packetizer::H264Packetizer(std::uint8_t payloadType, std::uint32_t ssrc, std::uint16_t firstSequence,
                               std::uint32_t firstTimestamp, std::size_t maxPacket)
    : payloadType_(payloadType),
      ssrc_(ssrc),
      sequence_(firstSequence),
      timestamp_(firstTimestamp),
      // Room for the header and at least one byte of a fragment.
      maxPacket_(maxPacket < kRtpFixedHeader + kFuHeader + 1 ? kRtpFixedHeader + kFuHeader + 1 : maxPacket) {}

std::uint8_t* H264Packetizer::append(std::size_t size) {
  std::size_t at = buffer_.size();
  buffer_.resize(at + size);
  sizes_.push_back(size);
  std::uint8_t* p = buffer_.data() + at;
  writeRtpHeader({p, size}, false, payloadType_, sequence_++, timestamp_, ssrc_);
  return p + kRtpFixedHeader;
}

const std::vector<MutableBytes>& H264Packetizer::packetize(Bytes accessUnit, std::uint32_t samples) {
  buffer_.clear();
  sizes_.clear();
  packets_.clear();
  const std::size_t maxPayload = maxPacket_ - kRtpFixedHeader;
  forEachNal(accessUnit, [&](Bytes nal) {
    std::uint8_t type = nal[0] & 0x1F;
    if (type == kNalAud || type == kNalFiller) return;
    // Types 0 and 24 to 31 are unspecified in H.264 and name RFC 6184's own payload structures
    // (§5.4, table 1): sent as a single NAL unit, a receiver would read one as STAP-A or FU-A.
    if (type == 0 || type >= 24) return;
    if (nal.size() <= maxPayload) {  // single NAL unit packet, §5.6
      std::memcpy(append(kRtpFixedHeader + nal.size()), nal.data(), nal.size());
      return;
    }
    // FU-A: the NAL header's F and NRI bits go into the indicator, its type into the FU header,
    // and the NAL header itself is not repeated in the fragments (§5.8).
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | kFuA);
    const std::size_t perFragment = maxPayload - kFuHeader;
    for (std::size_t at = 1; at < nal.size(); at += perFragment) {
      std::size_t n = std::min(perFragment, nal.size() - at);
      std::uint8_t header = type;
      if (at == 1) header |= 0x80;                  // S
      if (at + n == nal.size()) header |= 0x40;     // E
      std::uint8_t* p = append(kRtpFixedHeader + kFuHeader + n);
      p[0] = indicator;
      p[1] = header;
      std::memcpy(p + kFuHeader, nal.data() + at, n);
    }
  });
  std::size_t at = 0;
  for (std::size_t size : sizes_) {
    packets_.emplace_back(buffer_.data() + at, size);
    at += size;
  }
  if (!packets_.empty()) setMarker(packets_.back(), true);
  timestamp_ += samples;
  return packets_;
}

}  // namespace wl::sessions::media
