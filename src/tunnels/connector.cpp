#include "tunnels/connector.hpp"

#include <arpa/inet.h>

#include <optional>

#include <re2/re2.h>

#include "core/process.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace wl::tunnels {
namespace {

std::string quoteDomain(const std::string& domain) { return RE2::QuoteMeta(domain); }

struct ParsedURL {
  std::string scheme, userinfo, host, port, path, query, fragment;
  std::string hostWritten;  // host and port as written, brackets included
  bool hasUser = false, hasPort = false, hasQuery = false, hasFragment = false;
};

bool validHostChars(std::string_view h) {
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A URL parser with the acceptance rules of common URL libraries: a scheme is letters first,
// then letters, digits, '+', '-' or '.', up to ':'; text without one whose first segment has a
// colon (such as "127.0.0.1:3000") is not a URL.
std::optional<ParsedURL> parseURL(std::string_view raw) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  ParsedURL u;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(raw.substr(hash + 1));
    raw = raw.substr(0, hash);
  }
  std::size_t i = 0;
  for (; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    break;
  }
  std::string_view rest = raw;
  if (i < raw.size() && raw[i] == ':') {
    if (i == 0) return std::nullopt;
    u.scheme = asciiLower(raw.substr(0, i));
    rest = raw.substr(i + 1);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (u.scheme.empty()) {
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (!rest.starts_with("//")) {
    u.path = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUser = true;
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view hostPart = authority, portPart;
  bool colon = false;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostPart = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      colon = true;
      portPart = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    hostPart = authority.substr(0, c);
    portPart = authority.substr(c + 1);
    colon = true;
  }
  for (char c : portPart)
    if (c < '0' || c > '9') return std::nullopt;
  std::string_view bare = hostPart;
  if (bare.starts_with("[")) bare = bare.substr(1, bare.size() - 2);
  else if (!validHostChars(bare)) return std::nullopt;
  u.host = std::string(bare);
  u.hasPort = colon && !portPart.empty();
  u.port = std::string(portPart);
  u.hostWritten = std::string(hostPart) + (colon ? ":" + std::string(portPart) : "");
  return u;
}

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

// Bytes that may not stand as they are in a path or query (RFC 3986, section 3.3 and 3.4: what is
// neither unreserved, a sub-delimiter, ':', '@', '/', '?', nor a '%' already written): a space in
// a folder name is sent as "%20" instead of making an invalid request line.
std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                (c < 0x80 && std::string_view("-._~!$&'()*+,;=:@/?%").find(ch) != std::string_view::npos);
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace

int targetPort(std::string_view target) {
  auto u = parseURL(target);
  if (!u) return 0;
  if (u->hasPort) return static_cast<int>(std::stol(u->port));
  return u->scheme == "https" ? 443 : 80;
}

Result<std::string> validateTarget(std::string_view raw) {
  auto parsed = parseURL(trimView(raw));
  if (!parsed) return fail("Enter a valid local URL");
  const ParsedURL& u = *parsed;
  if ((u.scheme != "http" && u.scheme != "https") || u.hasUser || !u.fragment.empty())
    return fail("Use an http:// or https:// local URL without credentials or a fragment");
  if (!isLoopbackHost(u.host)) return fail("Use localhost, 127.0.0.1, or ::1");
  if (u.hasPort) {
    bool ok = u.port.size() <= 5;
    long port = ok ? std::stol(u.port) : 0;
    if (!ok || port < 1 || port > 65535) return fail("Port must be between 1 and 65535");
  }
  std::string out = u.scheme + "://" + u.hostWritten + percentEncode(u.path);
  if (u.hasQuery) out += "?" + percentEncode(u.query);
  return out;
}

std::vector<std::string> connectorCandidates() {
  std::vector<std::string> c;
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

const Patterns& patterns() {
  static const RE2 cloudID("^[a-fA-F0-9]{32}$");
  static const RE2 tunnelID("^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$");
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
  if (RE2::PartialMatch(line, patterns().publicURL, &match)) return match;
  return {};
}

}  // namespace wl::tunnels
