#include "sessions/screen_forwarder.hpp"

#include "sessions/media/rtp.hpp"

namespace wl::sessions {

namespace {

// An input timestamp that moves on by this much or more (10 s of video, 18.75 s of audio) is no
// continuation of the stream but a source that restarted or jumped; so is any step backwards,
// which modulo 2^32 reads as a huge delta.
constexpr std::uint32_t kMaxDelta = 900000;

}  // namespace

ScreenForwarder::ScreenForwarder(std::string mime, std::string id, std::uint32_t clockRate, OutTrack track,
                                 TrackSink sink)
    : mime_(std::move(mime)), id_(std::move(id)), track_(track), step_(clockRate / 50), sink_(std::move(sink)) {}

std::unique_ptr<ScreenForwarder> newScreenForwarder(std::string_view mime, std::string id, std::uint32_t clockRate,
                                                    OutTrack track, TrackSink sink) {
  return std::make_unique<ScreenForwarder>(std::string(mime), std::move(id), clockRate, track, std::move(sink));
}

void ScreenForwarder::write(std::string_view source, std::span<std::uint8_t> rtp) {
  auto header = media::parseRtp(rtp);
  if (!header) return;
  // Receivers did not negotiate the sender's extensions with the room; the transport adds its own.
  auto packet = media::stripExtension(rtp, *header);
  std::uint32_t input = header->timestamp;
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
  media::setSequence(packet, sequence_);
  media::setTimestamp(packet, timestamp_);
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
