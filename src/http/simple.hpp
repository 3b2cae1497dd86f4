// Request/response values for handlers that answer with a whole body (the control API and small
// JSON routes), so that their translation units need no Beast headers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wl::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // percent-decoded path
  std::string rawQuery;  // after '?', undecoded
  std::vector<Header> headers;
  std::string body;
  bool bodyTooLarge = false;  // the body was over the route's limit and was not read
  std::string remoteAddress;

  // First value of a header (case-insensitive name), or empty.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // First value of a query parameter, decoded; empty when missing.
  std::string query(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Replaces every header of that name.
  void set(std::string_view name, std::string value);
  std::string_view header(std::string_view name) const;

  // A plain-text error answer: the message and a line feed.
  static Response text(int status, std::string_view message);
};

struct SimpleOptions {
  // The body limit for a request, decided from its method and path; 0 reads no body.
  std::function<std::size_t(const Request&)> bodyLimit;
  // Run the handler on the blocking pool (it may take locks or call outside programs); when
  // `offloadWhen` is set it decides per request.
  bool offload = true;
  std::function<bool(const Request&)> offloadWhen;
};

using SimpleHandler = std::function<Response(Request&)>;

// Decodes %XX escapes (and '+' as a space when `plusAsSpace`); invalid escapes stay as they are.
std::string percentDecode(std::string_view s, bool plusAsSpace);

}  // namespace wl::http
