// The program's one URL reader (RFC 3986 references, through Boost.URL; this header keeps Boost
// out of the files that use it). Every part is given as written, still percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wl {

struct UrlParts {
  std::string scheme;  // in lower case; empty for a relative reference
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string host;         // without the brackets of an IP literal
  std::string hostAndPort;  // as written: "[::1]:8080", "localhost", "localhost:"
  bool hasPort = false;     // a port of at least one digit was written
  std::string port;         // its digits
  std::string path;
  bool hasQuery = false;
  std::string query;  // after '?', without it
  bool hasFragment = false;
  std::string fragment;  // after '#', without it
};

// A URI reference (absolute, or relative such as "/a?b"), or nothing when the text is not one:
// a space, a control or non-ASCII byte, a bad escape, a port with other than digits, an
// unclosed '[' ... A first path segment with a colon and no scheme before it ("127.0.0.1:3000")
// is not a reference either.
std::optional<UrlParts> parseUrl(std::string_view text);

// parseUrl, after the bytes that a path, query or fragment may not hold as they are (a space, a
// non-ASCII byte, '"', '<', '\' ..., and a '%' that starts no escape) are percent-encoded there,
// so that a folder name with a space or an accent reads as its URL would send it. The scheme and
// authority are read as written.
std::optional<UrlParts> parseUrlEncoding(std::string_view text);

// An absolute http or https URL with a host: what an outgoing request can be sent to.
bool isHttpUrl(std::string_view text);

// "host:port" of a URL as written there (the port only when given), for messages: never its
// path or query, which may carry identifiers. Text that is no URL comes back quoted.
std::string hostOfUrl(std::string_view text);

}  // namespace wl
