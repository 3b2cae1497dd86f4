// ICE (RFC 8445) for one peer connection through libnice: one stream with one component, since
// every section is bundled and RTCP is multiplexed; full ICE with STUN and TURN candidates and
// consent freshness (RFC 7675). Everything but send() runs on the MediaLoop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "sessions/peer.hpp"

namespace wl::sessions::media {

class MediaLoop;

// One STUN or TURN server from a stun:, turn: or turns: URI (RFC 7064, RFC 7065).
struct IceServerAddress {
  enum class Kind : std::uint8_t { Stun, TurnUdp, TurnTcp, TurnTls };
  Kind kind = Kind::Stun;
  std::string host;  // a name or an address, without brackets
  std::uint16_t port = 3478;
  std::string username;
  std::string credential;
};

// Reads a server's URI; an Error for a URI that is not one of the three forms (a TURN server
// without a user name or credential included).
wl::Result<IceServerAddress> parseIceServer(const IceServer& server);

bool isIpAddress(const std::string& host);

// The addresses to gather on when the machine has no address but the loopback one ({"127.0.0.1"}),
// else none (every interface's).
std::vector<std::string> loopbackOnlyAddresses();

// Every address of the machine, the loopback ones included.
std::vector<std::string> everyLocalAddress();
bool isLoopbackAddress(const std::string& host);

// Looks the server's host up (blocking: call it off the loop thread); the address as text.
wl::Result<std::string> resolveIceHost(const std::string& host);

struct IceOptions {
  bool controlling = false;  // the answerer is controlled (RFC 8445 §6.1.1)
  // Servers with their hosts already resolved to addresses.
  std::vector<IceServerAddress> servers;
  // Host candidates only on these addresses when given (libnice gathers no loopback address by
  // itself); otherwise every interface's.
  std::vector<std::string> localAddresses;
};

struct IceEvents {
  std::function<void(std::span<std::uint8_t>)> onPacket;  // every non-STUN datagram
  std::function<void()> onGathered;
  std::function<void(bool connected)> onConnected;         // a pair works / no longer works
  std::function<void()> onFailed;                          // checks ended without a pair
};

class IceTransport {
 public:
  // On the loop thread.
  static wl::Result<std::unique_ptr<IceTransport>> create(MediaLoop& loop, IceOptions options, IceEvents events);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  wl::Status gather();
  const std::string& ufrag() const { return ufrag_; }
  const std::string& pwd() const { return pwd_; }
  // The gathered candidates as "candidate:..." attribute values.
  std::vector<std::string> localCandidates() const;
  // The other side's credentials and candidates ("candidate:..." values); candidates libnice
  // cannot use (mDNS names, TCP) are skipped, and a peer-reflexive one is learnt from its checks.
  wl::Status setRemote(const std::string& ufrag, const std::string& pwd,
                       const std::vector<std::string>& candidates);

  // Any thread. Sends one datagram on the selected pair; false when it could not be sent.
  bool send(std::span<const std::uint8_t> datagram);
  // Any thread. Sends the datagrams in order, on a plain UDP pair in one system call per 64
  // (sendmmsg); those the socket cannot take now are dropped, as send() drops them.
  void sendBatch(std::span<const std::span<const std::uint8_t>> datagrams);

  // The selected pair's local and remote addresses as "address:port", empty before one exists.
  std::string selectedPair() const;
  bool relayed() const;

  // Loop thread. Stops every callback; further sends are dropped.
  void close();

 private:
  IceTransport() = default;
  struct Agent;
  std::unique_ptr<Agent> a_;
  std::string ufrag_, pwd_;
  friend struct IceAccess;
};

}  // namespace wl::sessions::media
