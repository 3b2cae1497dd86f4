// SRTP and SRTCP (RFC 3711) for one peer connection through libsrtp2: one session for what we
// send, one for what the participant sends, keyed by the DTLS-SRTP exporter (RFC 5764).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.hpp"

namespace wl::sessions::media {

// The two protection profiles offered in the DTLS use_srtp extension (RFC 5764, RFC 7714).
enum class SrtpProfile : std::uint8_t { AesCm128HmacSha1_80, AeadAes128Gcm };

// Master key and master salt lengths of a profile; the exporter block holds two of each.
std::size_t srtpKeyLength(SrtpProfile profile);
std::size_t srtpSaltLength(SrtpProfile profile);

// What protect may add to a packet: the authentication tag (and for SRTCP the index word).
inline constexpr std::size_t kSrtpMaxOverhead = 16 + 4 + 128;

class SrtpSession {
 public:
  // `sendKey` and `receiveKey` are master key followed by master salt. Retransmissions of a packet
  // already protected are allowed (NACK resends), and the replay window covers the video history.
  static wl::Result<std::unique_ptr<SrtpSession>> create(SrtpProfile profile,
                                                         std::span<const std::uint8_t> sendKey,
                                                         std::span<const std::uint8_t> receiveKey);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place: `packet` holds `length` bytes and has room for kSrtpMaxOverhead more. Answer the new
  // length, or 0 when the packet is refused. Not safe to call at once from two threads for the
  // same direction; the two directions are independent.
  std::size_t protectRtp(std::uint8_t* packet, std::size_t length);
  std::size_t protectRtcp(std::uint8_t* packet, std::size_t length);
  std::size_t unprotectRtp(std::uint8_t* packet, std::size_t length);
  std::size_t unprotectRtcp(std::uint8_t* packet, std::size_t length);

 private:
  struct Sessions;
  explicit SrtpSession(std::unique_ptr<Sessions> sessions);
  std::unique_ptr<Sessions> s_;
};

}  // namespace wl::sessions::media
