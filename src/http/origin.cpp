#include "http/origin.hpp"

#include <charconv>
#include <vector>

#include "core/url.hpp"

namespace wl::http {

namespace {

bool endsWith(std::string_view s, char c) { return !s.empty() && s.back() == c; }
bool startsWith(std::string_view s, char c) { return !s.empty() && s.front() == c; }

}  // namespace

Result<Origin> parseOrigin(std::string_view url) {
  auto bad = [] { return fail("The target address is not a valid http or https URL"); };
  auto u = parseUrl(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->hasAuthority || u->host.empty()) return bad();
  // Credentials in the target would go nowhere; refuse them rather than drop them silently.
  if (u->hasUserinfo) return bad();
  Origin o;
  o.tls = u->scheme == "https";
  o.port = o.tls ? 443 : 80;
  if (u->hasPort) {
    unsigned v = 0;
    auto r = std::from_chars(u->port.data(), u->port.data() + u->port.size(), v);
    if (r.ec != std::errc() || r.ptr != u->port.data() + u->port.size() || v < 1 || v > 65535) return bad();
    o.port = static_cast<unsigned short>(v);
  }
  o.host = std::move(u->host);
  o.authority = std::move(u->hostAndPort);
  o.path = std::move(u->path);
  o.query = std::move(u->query);
  return o;
}

namespace {

// The separator at the start of `p` (a slash, a backslash or either percent-encoded) and its
// length, or 0. Origins differ in which of them they split paths at, so all of them count.
std::size_t separatorAt(std::string_view p) {
  if (p.empty()) return 0;
  if (p[0] == '/' || p[0] == '\\') return 1;
  if (p.size() >= 3 && p[0] == '%' && (p[1] == '2' || p[1] == '5')) {
    char c = static_cast<char>(p[2] | 0x20);
    if ((p[1] == '2' && c == 'f') || (p[1] == '5' && c == 'c')) return 3;
  }
  return 0;
}

// "." or "..", also percent-encoded (%2e in any letter case): 1 or 2 dots, otherwise 0.
int dotsOf(std::string_view segment) {
  int dots = 0;
  while (!segment.empty()) {
    if (segment[0] == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' && (segment[2] | 0x20) == 'e') {
      segment.remove_prefix(3);
    } else {
      return 0;
    }
    if (++dots > 2) return 0;
  }
  return dots;
}

}  // namespace

bool mayHaveDotSegments(std::string_view path) {
  // A dot segment starts with a dot (or an encoded one) right after a separator; a dot within a
  // name ("/app.js") needs no work.
  for (std::size_t i = 0; i < path.size(); ++i) {
    bool dot = path[i] == '.' || (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2' && (path[i + 2] | 0x20) == 'e');
    if (dot && (i == 0 || path[i - 1] == '/' || path[i - 1] == '\\' || (i >= 3 && separatorAt(path.substr(i - 3)) == 3)))
      return true;
  }
  return false;
}

std::string removeDotSegments(std::string_view path) {
  // RFC 3986 §5.2.4 over segments that start at any separator; each kept segment keeps its own
  // separator as written, so an encoded slash stays encoded.
  struct Segment {
    std::size_t start, size;  // in path, separator included
  };
  std::vector<Segment> kept;
  bool trailing = false;  // the path ends with a dot segment: it resolves to a directory
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t sep = separatorAt(path.substr(i));
    std::size_t end = i + sep;
    while (end < path.size() && separatorAt(path.substr(end)) == 0) ++end;
    std::string_view name = path.substr(i + sep, end - i - sep);
    int dots = dotsOf(name);
    if (dots == 0) {
      kept.push_back({i, end - i});
      trailing = false;
    } else {
      if (dots == 2 && !kept.empty()) kept.pop_back();
      trailing = true;
    }
    i = end;
  }
  std::string out;
  out.reserve(path.size());
  for (const auto& s : kept) out.append(path.substr(s.start, s.size));
  if (trailing || out.empty()) out.push_back('/');
  if (out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

void appendTarget(std::string& out, const Origin& origin, std::string_view target) {
  // Absolute form (RFC 9112 §3.2.2): only its path and query count.
  auto scheme = target.find("://");
  if (scheme != std::string_view::npos && target.find_first_of("/?") > scheme) {
    auto rest = target.substr(scheme + 3);
    auto start = rest.find_first_of("/?");
    target = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  }
  auto q = target.find('?');
  auto path = target.substr(0, q);
  auto query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  std::string resolved;
  if (mayHaveDotSegments(path)) {
    resolved = removeDotSegments(path);
    path = resolved;
  }

  out.append(origin.path);
  bool slashA = endsWith(origin.path, '/'), slashB = startsWith(path, '/');
  if (slashA && slashB) out.append(path.substr(1));
  else if (!slashA && !slashB) out.append("/").append(path);
  else out.append(path);
  if (!origin.query.empty() || !query.empty()) {
    out.push_back('?');
    out.append(origin.query);
    if (!origin.query.empty() && !query.empty()) out.push_back('&');
    out.append(query);
  }
}

std::string joinTarget(const Origin& origin, std::string_view target) {
  std::string out;
  appendTarget(out, origin, target);
  return out;
}

}  // namespace wl::http
