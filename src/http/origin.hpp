// The origin a reverse proxy sends its requests to, and the request target it asks the origin for:
// the origin's path and query joined with the visitor's, dot segments resolved first.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace wl::http {

// Where a proxy sends its requests, from a URL such as "https://localhost:8443/app?x=1".
struct Origin {
  bool tls = false;
  std::string host;       // without the brackets of an IPv6 literal
  unsigned short port = 0;
  std::string authority;  // host and port as written in the URL: the outgoing Host header
  std::string path;       // as written (still percent-encoded), may be empty
  std::string query;      // after '?', without it
};

Result<Origin> parseOrigin(std::string_view url);

// The outgoing request target: the origin's path and the request's path joined with exactly one
// slash between, then the origin's query and the request's query joined by '&' (either alone
// when the other is empty).
// The path is resolved first (removeDotSegments), so that nothing outside the origin's path can
// be asked for.
std::string joinTarget(const Origin& origin, std::string_view requestTarget);
// joinTarget, appended to out (the request line is written in one piece).
void appendTarget(std::string& out, const Origin& origin, std::string_view requestTarget);

// Dot segments removed from a request path (RFC 3986 §5.2.4), with "." and ".." recognised also
// percent-encoded, and segments separated by '/' as well as '\', %2F and %5C, since origins
// differ in what they decode before splitting. Separators stay as written; the result starts
// with '/'. mayHaveDotSegments is the quick test that lets most paths skip the work.
bool mayHaveDotSegments(std::string_view path);
std::string removeDotSegments(std::string_view path);

}  // namespace wl::http
