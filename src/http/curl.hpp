// The program's HTTP client for outside services (release downloads, the status page, the
// Cloudflare API): libcurl's easy interface, one handle per request, so a Client can be shared by
// threads. TLS peers and host names are verified as libcurl does by default; only http and https
// are spoken, also after a redirect.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace wl::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when non-empty or when the method is not GET/HEAD
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};         // the whole request, body included; 0 = none
  std::chrono::milliseconds connectTimeout{10000};  // 0 = libcurl's default
  bool followRedirects = false;
  int maxRedirects = 10;
  // Bodies longer than this fail with an Error for which responseTooLarge() holds. 0 = no limit.
  std::size_t maxResponseBytes = 0;
  // Instead, keep a longer body up to maxResponseBytes and end the transfer there: the answer is
  // a success with the cut body, which the caller judges (send and get only).
  bool cutLongBodies = false;
};

struct ClientResponse {
  int status = 0;
  std::string statusLine;  // "403 Forbidden" (the standard reason phrase when the server sent none)
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  std::string body;        // empty for streamed 2xx answers

  // First value of a header (case-insensitive name), or empty.
  std::string_view header(std::string_view name) const;
};

// Receives a streamed body piece by piece; an Error stops the transfer and is returned as it is.
using BodySink = std::function<Status(std::string_view chunk)>;

// Error.status of a body over ClientOptions::maxResponseBytes; transport errors carry kTransportError.
inline constexpr int kResponseTooLarge = 413;
inline constexpr int kTransportError = 502;
bool responseTooLarge(const Error& error);

class Client {
 public:
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const { return options_; }

  // Performs the request and keeps the whole body. Any HTTP status is a successful Result; a
  // failure is a transport error ("Request to host failed: <libcurl's reason>") or a body too large.
  Result<ClientResponse> send(const ClientRequest& request) const;
  Result<ClientResponse> get(const std::string& url) const;

  // Like send, but the body of a 2xx answer goes to `sink` as it arrives (and is not kept); the body
  // of any other answer is kept in ClientResponse::body so that the caller can report it.
  Result<ClientResponse> stream(const ClientRequest& request, const BodySink& sink) const;

 private:
  Result<ClientResponse> perform(const ClientRequest& request, const BodySink* sink) const;
  ClientOptions options_;
};

// The standard reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view reasonPhrase(int status);

}  // namespace wl::http
