// DTLS-SRTP (RFC 5764) over OpenSSL for one peer connection: the handshake runs over the ICE
// transport's datagrams, the peer's certificate is checked against the fingerprint its session
// description announced (RFC 8122), and the SRTP master keys come from the exporter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "sessions/media/srtp.hpp"

namespace wl::sessions::media {

// The process's self-signed certificate (an ECDSA P-256 key made at first use), which every
// connection presents; its fingerprint goes into every answer.
class DtlsIdentity {
 public:
  static wl::Result<const DtlsIdentity*> shared();
  // "sha-256 AB:CD:...", as an a=fingerprint attribute carries it.
  const std::string& fingerprint() const { return fingerprint_; }
  void* sslContext(bool server) const { return server ? server_ : client_; }

 private:
  DtlsIdentity() = default;
  std::string fingerprint_;
  void* server_ = nullptr;  // SSL_CTX*
  void* client_ = nullptr;
  friend wl::Result<DtlsIdentity*> makeIdentity();
};

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::AesCm128HmacSha1_80;
  std::vector<std::uint8_t> send;     // master key || master salt for what this side sends
  std::vector<std::uint8_t> receive;  // the same for what the other side sends
};

enum class DtlsRole : std::uint8_t { Server, Client };

class DtlsSession {
 public:
  // `remoteFingerprint` as in a=fingerprint ("sha-256 AB:..."); `send` puts one datagram on the
  // wire. Everything else is called on one thread.
  static wl::Result<std::unique_ptr<DtlsSession>> create(DtlsRole role, std::string remoteFingerprint,
                                                         std::function<void(std::span<const std::uint8_t>)> send);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // Starts the handshake (the client sends its hello; the server waits).
  void start();
  // Feeds one datagram received from the other side.
  void receive(std::span<const std::uint8_t> datagram);
  // When the handshake's retransmission timer next runs out, if it runs; then call onTimeout().
  std::optional<std::chrono::milliseconds> timeout() const;
  void onTimeout();

  bool connected() const { return keys_.has_value(); }
  // Set once the handshake failed or the peer's certificate did not match; final.
  const std::optional<wl::Error>& failure() const { return failure_; }
  const std::optional<SrtpKeys>& keys() const { return keys_; }

 private:
  DtlsSession() = default;
  void drive();
  void finishHandshake();

  DtlsRole role_ = DtlsRole::Server;
  std::string remoteFingerprint_;
  std::function<void(std::span<const std::uint8_t>)> send_;
  void* ssl_ = nullptr;  // SSL*
  std::optional<SrtpKeys> keys_;
  std::optional<wl::Error> failure_;
  friend struct DtlsAccess;
};

// "sha-256 AB:CD:..." of a DER certificate, for the digest the algorithm names; empty when unknown.
std::string certificateFingerprint(std::span<const std::uint8_t> der, const std::string& algorithm);

}  // namespace wl::sessions::media
