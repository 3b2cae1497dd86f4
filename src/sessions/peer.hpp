// The media transport seen from a room: one peer connection per member, offer in, answer out,
// packets in and out, feedback events. The room knows nothing of ICE, DTLS or SRTP; a test room
// plugs in a PeerFactory of its own and needs no network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace wl::sessions {

// The room's ten outgoing tracks, in the order of the answer's media sections that carry them:
// the screen, the eight microphone slots, the presenter's source audio.
enum class OutTrack : std::uint8_t {
  Screen = 0,
  Mic0 = 1,  // Mic0 + slot for slots 0 to 7
  SourceAudio = 9,
};
inline constexpr int kOutTracks = 10;
inline OutTrack micTrack(int slot) { return static_cast<OutTrack>(1 + slot); }

enum class MediaKind : std::uint8_t { Video, Audio };

// One incoming stream, as the answerer matched it to a media section.
struct InTrack {
  std::string mid;        // the media section id: "0" video, "1" microphone, "2" source audio
  MediaKind kind = MediaKind::Audio;
  std::string codec;      // "video/H264", "audio/opus", or another codec's name (then ignored)
  std::uint32_t ssrc = 0;
};

struct IceServer {
  std::string url;        // stun:host:port, turn:host:port?transport=udp, turns:...
  std::string username;
  std::string credential;
};

struct PeerConfig {
  std::vector<IceServer> iceServers;
  std::chrono::milliseconds disconnectedAfter{8000};
  std::chrono::milliseconds failedAfter{20000};
  std::chrono::milliseconds keepAlive{2000};
  std::chrono::milliseconds gatherFor{12000};  // answer with what is gathered by then
};

enum class PeerState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };

// Called on the transport's own threads; a room hands them on to its executor as it needs. The
// packet spans are valid for the duration of the call only; onRtp may rewrite the packet in place.
struct PeerEvents {
  std::function<void(const InTrack&, std::span<std::uint8_t> rtp)> onRtp;
  // A PLI or FIR from the participant about one of the room's outgoing tracks.
  std::function<void(OutTrack)> onKeyframeRequest;
  std::function<void(PeerState)> onState;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Applies the offer, gathers candidates (no trickle: gathering ends or PeerConfig::gatherFor
  // passes) and calls `done` once, on a transport thread, with the answer SDP carrying the
  // candidates, or an Error whose message and status are the room's to send ("Unsupported media
  // offer" 400 when the offer cannot be applied, "Could not negotiate media" 400 when no answer can
  // be made). Not called at all after close().
  virtual void answer(std::string offerSdp, std::function<void(wl::Result<std::string>)> done) = 0;

  // Sends one re-sequenced RTP packet on an outgoing track; the transport writes this connection's
  // SSRC and payload type for the track, keeps it for NACK resends and protects it. Dropped while
  // the connection is not connected or the participant did not accept the track.
  virtual void send(OutTrack track, std::span<const std::uint8_t> rtp) = 0;

  // Sends one RTCP Picture Loss Indication for a stream the participant sends.
  virtual void requestKeyframe(std::uint32_t mediaSsrc) = 0;

  virtual PeerState state() const = 0;

  // Idempotent; no event is delivered once it returns. Never call it while holding a room lock.
  virtual void close() = 0;
};

class PeerFactory {
 public:
  virtual ~PeerFactory() = default;
  // An Error here is "Media setup failed. Check relay settings." for an unusable ICE server
  // setting, "Media setup failed" otherwise (status 500).
  virtual wl::Result<std::unique_ptr<PeerConnection>> create(const PeerConfig& config,
                                                             PeerEvents events) = 0;
};

}  // namespace wl::sessions
