/*
 * Wraps a pair of libsrtp2 sessions, one protecting outgoing and one unprotecting incoming RTP and
 * RTCP, all in place in the caller's buffer. create yields an object only when both sessions
 * exist, so the packet methods use them without a null test. Each packet method returns the new
 * length, or 0 on failure. None of them takes a lock, so calls using the same direction must not
 * overlap.
 */
#include "sessions/media/srtp.hpp"

#include <climits>
#include <mutex>
#include <vector>

#include <srtp2/srtp.h>

namespace wl::sessions::media {

namespace {

// libsrtp2 keeps process-wide state (its crypto kernel) set up once.
bool initialiseLibrary() {
  // A local static is initialised once even when several threads arrive together. A failure is
  // remembered too and not tried again.
  static const bool ok = srtp_init() == srtp_err_status_ok;
  return ok;
}

void setPolicy(SrtpProfile profile, srtp_policy_t& policy) {
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
}

// A NACK may ask for a packet sent up to the history's depth ago; the window must not refuse the
// participant's own retransmissions either (libsrtp2 allows at most 0x7fff).
constexpr unsigned long kReplayWindow = 4096;

srtp_t makeSession(SrtpProfile profile, std::span<const std::uint8_t> key, bool outbound) {
  srtp_policy_t policy{};
  setPolicy(profile, policy);
  // libsrtp2 takes a non-const key pointer, hence the copy. It must live until srtp_create has
  // derived the session keys from it.
  std::vector<unsigned char> copy(key.begin(), key.end());
  policy.key = copy.data();
  // A wildcard policy lets streams appear with any SSRC, without naming them beforehand.
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.window_size = kReplayWindow;
  // Without this, srtp_protect refuses a sequence number it has already sent, and retransmissions
  // would fail.
  policy.allow_repeat_tx = outbound ? 1 : 0;
  policy.next = nullptr;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) return nullptr;
  return session;
}

std::size_t finish(srtp_err_status_t status, int length) {
  return status == srtp_err_status_ok && length > 0 ? static_cast<std::size_t>(length) : 0;
}

}  // namespace

std::size_t srtpKeyLength(SrtpProfile) { return 16; }
std::size_t srtpSaltLength(SrtpProfile profile) {
  // With the 16-byte key, create expects 28 bytes for GCM and 30 otherwise, key first and salt
  // after it.
  return profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
}

struct SrtpSession::Sessions {
  srtp_t out = nullptr;
  srtp_t in = nullptr;
  // Tests each handle, so a pair of which only one was created is freed correctly when create
  // gives up.
  ~Sessions() {
    if (out) srtp_dealloc(out);
    if (in) srtp_dealloc(in);
  }
};

SrtpSession::SrtpSession(std::unique_ptr<Sessions> sessions) : s_(std::move(sessions)) {}
// Defined here because unique_ptr can delete Sessions only where the type is complete.
SrtpSession::~SrtpSession() = default;

wl::Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile,
                                                             std::span<const std::uint8_t> sendKey,
                                                             std::span<const std::uint8_t> receiveKey) {
  const std::size_t want = srtpKeyLength(profile) + srtpSaltLength(profile);
  if (sendKey.size() != want || receiveKey.size() != want) {
    return wl::Error("SRTP keys have the wrong length");
  }
  if (!initialiseLibrary()) return wl::Error("SRTP could not be initialised");
  auto sessions = std::make_unique<Sessions>();
  sessions->out = makeSession(profile, sendKey, true);
  sessions->in = makeSession(profile, receiveKey, false);
  if (!sessions->out || !sessions->in) return wl::Error("SRTP sessions could not be created");
  return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(sessions)));
}

std::size_t SrtpSession::protectRtp(std::uint8_t* packet, std::size_t length) {
  // Keeps the grown length within int. The tag is written behind the packet, so the buffer needs
  // spare room past length.
  if (length > INT_MAX - kSrtpMaxOverhead) return 0;
  int n = static_cast<int>(length);
  srtp_err_status_t status = srtp_protect(s_->out, packet, &n);
  return finish(status, n);
}

std::size_t SrtpSession::protectRtcp(std::uint8_t* packet, std::size_t length) {
  // SRTCP appends an index as well as the tag, so spare room is needed here too.
  if (length > INT_MAX - kSrtpMaxOverhead) return 0;
  int n = static_cast<int>(length);
  srtp_err_status_t status = srtp_protect_rtcp(s_->out, packet, &n);
  return finish(status, n);
}

std::size_t SrtpSession::unprotectRtp(std::uint8_t* packet, std::size_t length) {
  // Unprotecting only shrinks the packet, so no overhead is reserved. A failed authentication or a
  // replay gives 0.
  if (length > INT_MAX) return 0;
  int n = static_cast<int>(length);
  srtp_err_status_t status = srtp_unprotect(s_->in, packet, &n);
  return finish(status, n);
}

std::size_t SrtpSession::unprotectRtcp(std::uint8_t* packet, std::size_t length) {
  if (length > INT_MAX) return 0;
  int n = static_cast<int>(length);
  srtp_err_status_t status = srtp_unprotect_rtcp(s_->in, packet, &n);
  return finish(status, n);
}

}  // namespace wl::sessions::media
