/*
 * Checks local URLs and supplies what a run of the connector needs: a held metrics port, the
 * program's path, its environment, and the reading and redacting of its output. `validateTarget`
 * comes first, and `targetPort` expects the URL it returned. `findBinary` walks the candidates in
 * order before it turns to the search path. The matchers, `findPublicURL` and the redaction share
 * one set of expressions, built at the first call of `patterns`.
 */
#include "tunnels/connector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <re2/re2.h>

#include "core/process.hpp"
#include "core/settings.hpp"
#include "core/system_error.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace wl::tunnels {
namespace {

// Escapes the dots of the domain, which would otherwise match any character in the pattern.
std::string quoteDomain(const std::string& domain) { return RE2::QuoteMeta(domain); }

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

int targetPort(std::string_view target) {
  auto u = parseUrlEncoding(target);
  // Zero means that the text could not be parsed. The range of an explicit port is not checked
  // here.
  if (!u) return 0;
  if (u->hasPort) return static_cast<int>(std::stol(u->port));
  return u->scheme == "https" ? 443 : 80;
}

Result<std::string> validateTarget(std::string_view raw) {
  // A space or an accent in a folder name is sent as its escape ("%20") instead of making an
  // invalid request line.
  auto parsed = parseUrlEncoding(trimView(raw));
  if (!parsed) return fail("Enter a valid local URL");
  const UrlParts& u = *parsed;
  if ((u.scheme != "http" && u.scheme != "https") || u.hasUserinfo || !u.fragment.empty())
    return fail("Use an http:// or https:// local URL without credentials or a fragment");
  if (!isLoopbackHost(u.host)) return fail("Use localhost, 127.0.0.1, or ::1");
  if (u.hasPort) {
    // The length is tested before the conversion, so `std::stol` sees at most five characters and
    // cannot overflow. "99999" gets through this step and fails the range test.
    bool ok = u.port.size() <= 5;
    long port = ok ? std::stol(u.port) : 0;
    if (!ok || port < 1 || port > 65535) return fail("Port must be between 1 and 65535");
  }
  std::string out = u.scheme + "://" + u.hostAndPort + u.path;
  if (u.hasQuery) out += "?" + u.query;
  return out;
}

Result<MetricsPort> MetricsPort::reserve() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("reserve", "a metrics port", errno);
  int on = 1;
  // The port stays zero, which makes `bind` pick a free one; `getsockname` then writes the choice
  // back into `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The order matters: the option has to be set before `bind` to count for it, and the port is
  // known only afterwards.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    // Saved first, because `close` may overwrite errno.
    int err = errno;
    ::close(fd);
    return systemError("reserve", "a metrics port", err);
  }
  return MetricsPort(fd, "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
}

MetricsPort::MetricsPort(MetricsPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)) {}

MetricsPort& MetricsPort::operator=(MetricsPort&& other) noexcept {
  // Without this test a self-move would close the descriptor and keep its number, which might soon
  // belong to another file.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // -1 marks the source as empty, so its destructor does not close the port that now belongs
    // here.
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
  }
  return *this;
}

MetricsPort::~MetricsPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> connectorCandidates() {
  std::vector<std::string> c;
  // An empty folder is skipped; otherwise the candidate would become "/bin/cloudflared" at the
  // root. Nothing here checks that a file exists, which `findBinary` does.
  if (std::string data = dataFolder(); !data.empty()) c.push_back(data + "/bin/cloudflared");
  if (std::string own = ownExecutableFolder(); !own.empty()) c.push_back(own + "/cloudflared");
  c.push_back("/opt/homebrew/bin/cloudflared");
  c.push_back("/usr/local/bin/cloudflared");
  return c;
}

std::string findBinary() {
  for (const auto& path : connectorCandidates())
    if (isExecutableFile(path)) return path;
  return findOnPath("cloudflared");
}

std::vector<std::string> connectorEnvironment(const std::string& token) {
  std::vector<std::string> env;
  // Dropping the whole prefix also removes an inherited TUNNEL_TOKEN, so the one added below is
  // the only one.
  for (auto& e : currentEnvironment())
    if (!e.starts_with("TUNNEL_") && !e.starts_with("CLOUDFLARE_")) env.push_back(std::move(e));
  env.push_back("TUNNEL_TOKEN=" + token);
  return env;
}

std::string redactCloudSecrets(std::string_view line, const std::vector<std::string>& secrets) {
  std::string out(line);
  for (const auto& s : secrets)
    if (!s.empty()) out = replaceAll(out, s, "[redacted]");
  RE2::GlobalReplace(&out, patterns().cloudToken, "[redacted-token]");
  return out;
}

// The result holds references, so the expressions are static and stay for the life of the process.
// The quick-tunnel domain is read once, at the first call; later changes to the setting have no
// effect.
const Patterns& patterns() {
  static const RE2 cloudID("^[a-fA-F0-9]{32}$");
  static const RE2 tunnelID("^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$");
  // One to 63 characters: a first, up to 61 in the middle and a last, with no hyphen at either
  // end.
  static const RE2 hostLabel("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");
  static const RE2 publicURL("(https://[a-z0-9-]+\\." + quoteDomain(settings().quickTunnelDomain) + ")\\b");
  static const RE2 cloudToken("eyJ[A-Za-z0-9_+/=-]{40,}");
  static const Patterns p{cloudID, tunnelID, hostLabel, publicURL, cloudToken};
  return p;
}

bool matchesCloudID(std::string_view s) { return RE2::FullMatch(s, patterns().cloudID); }
bool matchesTunnelID(std::string_view s) { return RE2::FullMatch(s, patterns().tunnelID); }
bool matchesHostLabel(std::string_view s) { return RE2::FullMatch(s, patterns().hostLabel); }

std::string findPublicURL(std::string_view line) {
  std::string match;
  // The outer parentheses of the pattern fill `match`, so the address comes back without the text
  // around it.
  if (RE2::PartialMatch(line, patterns().publicURL, &match)) return match;
  return {};
}

}  // namespace wl::tunnels
