// The browser's side of one participant, for transport tests and the media load generator: it
// offers the session page's ten sections (screen, microphone, source audio, seven receive-only)
// the way Chromium writes them, runs ICE as the controlling agent and DTLS as the client, and
// sends and receives SRTP and SRTCP.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.hpp"
#include "sessions/media/rtp.hpp"

namespace wl::test {

class Offerer {
 public:
  // `onRtp(section, packet)` gets every RTP packet the room sends, decrypted, by the answer's
  // section it came on; `onRtcp` every compound; both on the media loop thread.
  // Without `announceSsrcs` the offer has no a=ssrc lines (the room must go by the mid extension).
  explicit Offerer(std::function<void(int, sessions::media::Bytes)> onRtp,
                   std::function<void(sessions::media::Bytes)> onRtcp = {}, bool announceSsrcs = true);
  ~Offerer();

  // Gathers and writes the offer (blocking; not on the media loop thread).
  wl::Result<std::string> offer();
  // Applies the room's answer: its ICE credentials, candidates, fingerprint and SSRCs.
  wl::Status accept(const std::string& answer);
  bool connected() const { return srtpReady_.load(); }

  // Protects and sends one RTP packet, or one RTCP compound; `buffer` has room for the SRTP tag.
  // Any thread.
  void send(std::uint8_t* buffer, std::size_t length);
  void sendRtcp(std::uint8_t* buffer, std::size_t length);

  std::uint32_t ssrc(int section) const { return ssrcs_[static_cast<std::size_t>(section)]; }
  // The SSRC the room announced for one of its ten outgoing tracks.
  std::uint32_t roomSsrc(int section) const;
  static constexpr int kVideoPayloadType = 102;
  static constexpr int kOpusPayloadType = 111;
  static constexpr int kMidExtension = 4;
  static constexpr int kTwccExtension = 3;

 private:
  void protectAndSend(std::uint8_t* buffer, std::size_t length, bool rtcp);
  struct State;
  std::shared_ptr<State> s_;
  std::array<std::uint32_t, 3> ssrcs_{};
  bool announceSsrcs_ = true;
  std::atomic<bool> srtpReady_{false};
};

}  // namespace wl::test
