// The room's media transport on our own WebRTC stack: libnice ICE, OpenSSL DTLS-SRTP, libsrtp2,
// our SDP answer and RTP/RTCP. One connection answers one participant's ten-section offer and
// then carries, on one bundled ICE component (RFC 8843, RFC 5761), the participant's incoming
// tracks and the room's ten outgoing ones. Sender and receiver reports, NACK resends of the screen
// from its history, PLI/FIR for the room, PLI to the presenter and transport-wide feedback on the
// presenter's video are handled here; the room sees only PeerConnection.
#pragma once

#include <string>
#include <vector>

#include "sessions/peer.hpp"

namespace wl::sessions::media {

struct WebRtcOptions {
  // Host candidates only on these addresses; empty: every interface's, or the loopback address
  // when the machine has no other (libnice never gathers loopback addresses by itself).
  std::vector<std::string> localAddresses;
  // Drops this share of the screen packets sent for the first time (never a resend), as a lossy
  // path would; for tests of NACK repair. 0 in the product.
  double dropScreenShare = 0;

  // The defaults, with WAYLOFT_MEDIA_LOCAL_ADDRESSES (comma-separated) and
  // WAYLOFT_MEDIA_TEST_DROP (a share between 0 and 0.5) taken from the environment.
  static WebRtcOptions fromEnvironment();
};

class WebRtcPeerFactory final : public PeerFactory {
 public:
  explicit WebRtcPeerFactory(WebRtcOptions options = WebRtcOptions::fromEnvironment());
  wl::Result<std::unique_ptr<PeerConnection>> create(const PeerConfig& config, PeerEvents events) override;

 private:
  WebRtcOptions options_;
};

}  // namespace wl::sessions::media
