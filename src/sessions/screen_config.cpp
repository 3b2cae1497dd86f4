/*
 * Turns the raw quality and TURN fields into a ScreenConfig or an error message for the user.
 * screenConfig trims the URL, then hands it to validTurnURI, which peels off scheme, query, host
 * and port in that order and passes the pieces to the small character checks. All of it is pure
 * functions over string views with no shared state, so calls need no order or lock.
 */
#include "sessions/screen_config.hpp"

#include <cctype>

#include "core/text.hpp"

namespace wl::sessions {

namespace {

constexpr std::size_t kMaxTurnURL = 512;
constexpr std::size_t kMaxTurnUsername = 512;
constexpr std::size_t kMaxTurnPassword = 2048;

// The cast matters: the cctype functions are undefined for negative values, which a plain char can
// hold for non-ASCII bytes.
bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}
// '@', '/', ':' and the brackets are absent, so a host with user info or a path fails in regName.
bool subDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool hexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// RFC 3986 reg-name or IPv4address: unreserved, pct-encoded and sub-delims.
bool regName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "a%4" i is 1 and the size 3, so 3 >= 3 refuses it before s[3]
      // is read.
      if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!unreserved(c) && !subDelim(c)) {
      return false;
    }
  }
  return true;
}

// RFC 3986 IP-literal without its brackets: an IPv6 address (hex digits, colons, dots for an
// embedded IPv4 tail) or an IPvFuture; checked for its character set, which is what keeps the
// host from swallowing a port or a query.
bool ipLiteral(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == 'v' || s[0] == 'V') {
    auto dot = s.find('.');
    // At least one hex digit must stand between the 'v' and the dot, and one character after it:
    // "v1.x" has its dot at 2 and passes.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size()) return false;
    for (char c : s.substr(1, dot - 1))
      if (!hexDigit(c)) return false;
    for (char c : s.substr(dot + 1))
      if (!unreserved(c) && !subDelim(c) && c != ':') return false;
    return true;
  }
  if (s.find(':') == std::string_view::npos) return false;
  for (char c : s)
    if (!hexDigit(c) && c != ':' && c != '.') return false;
  return true;
}

bool port(std::string_view s) {
  // Five digits at most keep v at 99999 or less, so the sum cannot overflow; leading zeros count
  // towards the five.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

}  // namespace

bool validTurnURI(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = asciiLower(uri.substr(0, colon));
  if (scheme != "turn" && scheme != "turns") return false;
  std::string_view rest = uri.substr(colon + 1);

  // RFC 7065 §3.1: the only query is "?transport=" followed by a transport name (1*unreserved).
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    // The query is cut off first, so the host and port checks below never see it.
    rest = rest.substr(0, q);
    constexpr std::string_view kTransport = "transport=";
    if (!query.starts_with(kTransport) || query.size() == kTransport.size()) return false;
    for (char c : query.substr(kTransport.size()))
      if (!unreserved(c)) return false;
  }

  std::string_view host, portText;
  bool hasPort = false;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:3478" close is 4, giving the host "::1" and ":3478" after it.
    host = rest.substr(1, close - 1);
    if (!ipLiteral(host)) return false;
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    auto c = rest.find(':');
    // Without a colon c is npos and substr takes the whole rest.
    host = rest.substr(0, c);
    if (c != std::string_view::npos) {
      hasPort = true;
      portText = rest.substr(c + 1);
    }
    if (!regName(host)) return false;
  }
  // hasPort tells "turn:host", which is valid, from "turn:host:", whose empty port is refused.
  return !hasPort || port(portText);
}

Result<ScreenConfig> screenConfig(std::string_view quality, std::string_view rawTurnURL, std::string_view turnUsername,
                                  std::string_view turnPassword) {
  ScreenConfig c;
  c.quality = quality.empty() ? "1080" : std::string(quality);
  if (c.quality != "720" && c.quality != "1080" && c.quality != "1440")
    return fail("Choose a supported streaming quality");

  std::string url = trim(rawTurnURL);
  if (!url.empty()) {
    bool ok = url.find_first_of("\r\n \t") == std::string::npos && url.size() <= kMaxTurnURL &&
              validTurnURI(url) && !turnUsername.empty() && turnUsername.size() <= kMaxTurnUsername &&
              !turnPassword.empty() && turnPassword.size() <= kMaxTurnPassword;
    if (!ok) return fail("Enter a TURN URL, username and password");
  } else if (!turnUsername.empty() || !turnPassword.empty()) {
    // Credentials alone are refused, so a config holds all three TURN values or none.
    return fail("Enter the TURN server URL");
  }
  // Must be read before the next line moves url away.
  c.relay = !url.empty();
  c.turnURL = std::move(url);
  c.turnUsername = std::string(turnUsername);
  c.turnPassword = std::string(turnPassword);
  return c;
}

}  // namespace wl::sessions
