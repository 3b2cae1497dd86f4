// What the runner needs around the connector program: the check of local URLs, the connector
// search, its environment for domain tunnels, secret redaction and the compiled patterns.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace re2 {
class RE2;
}

namespace wl::tunnels {

// The one check of a local URL: http or https, a loopback host, a port from 1 to 65535.
// Returns the URL written back out: scheme in lower case, and in the path and query every byte
// that a URL may not hold as it is (a space, a non-ASCII byte) percent-encoded.
Result<std::string> validateTarget(std::string_view raw);
// The port a validated target connects to (its own, or 80 or 443 by scheme).
int targetPort(std::string_view target);

// A loopback port held for the connector's metrics server from the moment it is chosen until the
// run ends: bound with SO_REUSEADDR and never listening, so that no bind to port 0 in the meantime
// (this program's next gateway, the connector's own edge connections, any other program) is given
// it, while the connector, which binds its listener with SO_REUSEADDR as Go programs do, can.
class MetricsPort {
 public:
  static Result<MetricsPort> reserve();
  MetricsPort(MetricsPort&& other) noexcept;
  MetricsPort& operator=(MetricsPort&& other) noexcept;
  MetricsPort(const MetricsPort&) = delete;
  MetricsPort& operator=(const MetricsPort&) = delete;
  ~MetricsPort();

  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"

 private:
  MetricsPort(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  int fd_ = -1;
  std::string address_;
};

// The connector's path, or empty: the managed copy, beside our executable, then the usual
// install folders and the search path; the first executable regular file wins.
std::string findBinary();
std::vector<std::string> connectorCandidates();

// This process's environment without TUNNEL_* and CLOUDFLARE_* entries, plus TUNNEL_TOKEN.
std::vector<std::string> connectorEnvironment(const std::string& token);

// Every non-empty secret replaced by "[redacted]", then token-like text by "[redacted-token]".
std::string redactCloudSecrets(std::string_view line, const std::vector<std::string>& secrets);

// Patterns compiled once at start.
struct Patterns {
  const re2::RE2& cloudID;
  const re2::RE2& tunnelID;
  const re2::RE2& hostLabel;
  const re2::RE2& publicURL;
  const re2::RE2& cloudToken;
};
const Patterns& patterns();

bool matchesCloudID(std::string_view s);
bool matchesTunnelID(std::string_view s);
bool matchesHostLabel(std::string_view s);
// The first quick-tunnel URL in a connector line, or empty.
std::string findPublicURL(std::string_view line);

}  // namespace wl::tunnels
