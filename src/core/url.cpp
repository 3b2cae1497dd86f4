#include "core/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace wl {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Where the path starts: after "scheme:" and "//authority" when the text has them (RFC 3986
// §3.1, §3.2; the authority ends at the first '/', '?' or '#').
std::size_t pathStart(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && isAlpha(text[0])) {
    std::size_t j = 1;
    while (j < text.size() && (isAlpha(text[j]) || isDigit(text[j]) || text[j] == '+' || text[j] == '-' || text[j] == '.'))
      ++j;
    if (j < text.size() && text[j] == ':') i = j + 1;
  }
  if (text.substr(i).starts_with("//")) {
    auto end = text.find_first_of("/?#", i + 2);
    i = end == std::string_view::npos ? text.size() : end;
  }
  return i;
}

// The bytes of a path, query or fragment that may stand as they are (RFC 3986 §3.3 to §3.5:
// unreserved, sub-delimiters, ':', '@', '/' and '?'), '%' when it starts an escape, and the
// first '?' and '#' as the delimiters they are; every other byte percent-encoded.
std::string encodeTail(std::string_view tail) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(tail.size());
  bool inFragment = false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char ch = tail[i];
    auto c = static_cast<unsigned char>(ch);
    bool keep = isAlpha(ch) || isDigit(ch) ||
                (c < 0x80 && std::string_view("-._~!$&'()*+,;=:@/?").find(ch) != std::string_view::npos);
    if (ch == '%') keep = i + 2 < tail.size() && isHex(tail[i + 1]) && isHex(tail[i + 2]);
    if (ch == '#' && !inFragment) {
      keep = true;
      inFragment = true;
    }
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

std::optional<UrlParts> parseUrl(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(boost::core::string_view(text.data(), text.size()));
  if (!r) return std::nullopt;
  const boost::urls::url_view& u = *r;
  // After an authority the path is empty or starts with '/' (RFC 3986 §3.3, path-abempty).
  // Boost.URL 1.81 ends a port at its first non-digit and takes the rest for the path
  // ("http://localhost:30x" would be port 30, path "x"), so that is checked here.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return std::nullopt;
  UrlParts p;
  p.scheme = lower(u.scheme());
  p.hasAuthority = u.has_authority();
  p.hasUserinfo = u.has_userinfo();
  p.host = u.encoded_host_address();
  p.hostAndPort = u.encoded_host_and_port();
  p.port = u.port();
  p.hasPort = u.has_port() && !p.port.empty();
  p.path = u.encoded_path();
  p.hasQuery = u.has_query();
  p.query = u.encoded_query();
  p.hasFragment = u.has_fragment();
  p.fragment = u.encoded_fragment();
  return p;
}

std::optional<UrlParts> parseUrlEncoding(std::string_view text) {
  // Controls would become escapes like any other byte; they are no part of a URL as typed.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  std::size_t start = pathStart(text);
  std::string encoded(text.substr(0, start));
  encoded += encodeTail(text.substr(start));
  return parseUrl(encoded);
}

bool isHttpUrl(std::string_view text) {
  auto u = parseUrl(text);
  return u && (u->scheme == "http" || u->scheme == "https") && u->hasAuthority && !u->host.empty();
}

std::string hostOfUrl(std::string_view text) {
  auto u = parseUrl(text);
  if (!u || !u->hasAuthority) return "\"" + std::string(text) + "\"";
  std::string out = u->hostAndPort;
  if (!u->hasPort && out.ends_with(':')) out.pop_back();
  return out;
}

}  // namespace wl
