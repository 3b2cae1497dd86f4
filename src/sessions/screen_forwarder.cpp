#include "sessions/screen_forwarder.hpp"

#include <cstring>

namespace wl::sessions {

namespace {

constexpr std::size_t kFixedHeader = 12;
// An input timestamp that moves on by this much or more (10 s of video, 18.75 s of audio) is no
// continuation of the stream but a source that restarted or jumped; so is any step backwards,
// which modulo 2^32 reads as a huge delta.
constexpr std::uint32_t kMaxDelta = 900000;

std::uint32_t read32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void write16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void write32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

std::span<std::uint8_t> stripHeaderExtension(std::span<std::uint8_t> rtp) {
  if (rtp.size() < kFixedHeader || (rtp[0] >> 6) != 2) return {};
  std::size_t header = kFixedHeader + 4 * std::size_t(rtp[0] & 0x0f);
  if (rtp.size() < header) return {};
  if ((rtp[0] & 0x10) == 0) return rtp;
  if (rtp.size() < header + 4) return {};
  std::size_t extension = 4 + 4 * (std::size_t(rtp[header + 2]) << 8 | rtp[header + 3]);
  if (rtp.size() < header + extension) return {};
  std::memmove(rtp.data() + extension, rtp.data(), header);
  auto out = rtp.subspan(extension);
  out[0] &= static_cast<std::uint8_t>(~0x10);
  return out;
}

ScreenForwarder::ScreenForwarder(std::string mime, std::string id, std::uint32_t clockRate, OutTrack track,
                                 TrackSink sink)
    : mime_(std::move(mime)), id_(std::move(id)), track_(track), step_(clockRate / 50), sink_(std::move(sink)) {}

std::unique_ptr<ScreenForwarder> newScreenForwarder(std::string_view mime, std::string id, std::uint32_t clockRate,
                                                    OutTrack track, TrackSink sink) {
  return std::make_unique<ScreenForwarder>(std::string(mime), std::move(id), clockRate, track, std::move(sink));
}

void ScreenForwarder::write(std::string_view source, std::span<std::uint8_t> rtp) {
  auto packet = stripHeaderExtension(rtp);
  if (packet.empty()) return;
  std::uint32_t input = read32(packet.data() + 4);
  std::lock_guard lock(mu_);
  if (source == source_) {
    std::uint32_t delta = input - lastInput_;  // modulo 2^32
    timestamp_ += delta < kMaxDelta ? delta : step_;
  } else {
    timestamp_ += step_;
    source_.assign(source);
  }
  lastInput_ = input;
  ++sequence_;
  write16(packet.data() + 2, sequence_);
  write32(packet.data() + 4, timestamp_);
  if (sink_) sink_(track_, packet);
}

std::uint16_t ScreenForwarder::sequence() const {
  std::lock_guard lock(mu_);
  return sequence_;
}

std::uint32_t ScreenForwarder::timestamp() const {
  std::lock_guard lock(mu_);
  return timestamp_;
}

}  // namespace wl::sessions
