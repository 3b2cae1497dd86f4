// One outgoing track of a room and its re-sequencer: packets from changing sources (presenters,
// reconnects, native capture) leave as one continuous RTP stream, with sequence numbers that
// never repeat or go back and timestamps that never jump.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "sessions/peer.hpp"

namespace wl::sessions {

// Sends one re-sequenced packet to every connection that receives the track; the transport
// fills in each receiver's SSRC and payload type.
using TrackSink = std::function<void(OutTrack, std::span<const std::uint8_t>)>;

class ScreenForwarder {
 public:
  ScreenForwarder(std::string mime, std::string id, std::uint32_t clockRate, OutTrack track, TrackSink sink);

  const std::string& mime() const { return mime_; }
  const std::string& id() const { return id_; }  // the track's id, which is also its stream id
  OutTrack track() const { return track_; }

  // Rewrites one RTP packet in place (sequence number, timestamp, header extensions removed) and
  // sends it. The packet may be shortened at its front; a packet too short to be RTP is dropped.
  void write(std::string_view source, std::span<std::uint8_t> rtp);

  // The last sequence number and timestamp sent (for tests and statistics).
  std::uint16_t sequence() const;
  std::uint32_t timestamp() const;

 private:
  const std::string mime_, id_;
  const OutTrack track_;
  const std::uint32_t step_;  // 20 ms of the clock: what a new source or an implausible jump costs
  const TrackSink sink_;

  mutable std::mutex mu_;
  std::string source_;
  std::uint16_t sequence_ = 0;
  std::uint32_t timestamp_ = 0;
  std::uint32_t lastInput_ = 0;
};

std::unique_ptr<ScreenForwarder> newScreenForwarder(std::string_view mime, std::string id, std::uint32_t clockRate,
                                                    OutTrack track, TrackSink sink);

}  // namespace wl::sessions
