// The Cloudflare API v4 client: one short-lived Client per operation, made from the linked
// account's token, a base URL and an HTTP transport. Every call sends the token as a bearer token,
// reads Cloudflare's response envelope and turns every failure into a sentence for the user.
// The token appears in the Authorization header and nowhere else: never in an error or a log.
//
// This library knows Cloudflare and nothing of the registry: it takes and returns plain values,
// and the tunnel registry decides what they mean.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace wl::cloudflare {

inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::size_t kMaxResponseBytes = 4194304;  // 4 MiB
inline constexpr int kMaxZonePages = 1000;
inline constexpr int kZonesPerPage = 50;

// One answer as the transport received it: its status and at most kMaxResponseBytes of its body
// (the rest is not read).
struct Response {
  int status = 0;
  std::string body;
};

// The HTTP side of the client. A 3xx answer is final: redirects are never followed, so the token
// is never replayed to another host.
class Transport {
 public:
  virtual ~Transport() = default;
  // A failure means that no answer arrived (connection, name resolution, TLS, time-out).
  virtual Result<Response> send(const std::string& method, const std::string& url,
                                const std::vector<std::string>& headers, const std::string& body) = 0;
};

// libcurl, one handle per request: the whole request bounded by `timeout`, no redirects, TLS
// peers and names verified as libcurl does by default, the body read up to kMaxResponseBytes.
std::shared_ptr<Transport> curlTransport(std::chrono::milliseconds timeout = kRequestTimeout);

// A request that reached Cloudflare and did not succeed.
struct CloudError {
  int status = 0;  // the HTTP status
  int code = 0;    // the first error code of the envelope, 0 when there is none
  std::string message() const;
};

// The failure of one call: the sentence for the user and, when Cloudflare answered with an error,
// that error (callers that tolerate a missing resource test its status for 404).
struct CallError {
  Error error;
  std::optional<CloudError> cloud;
  bool notFound() const { return cloud && cloud->status == 404; }
};

// One zone of an account, also sent as is to the dashboard.
struct Zone {
  std::string id;
  std::string name;
  std::string status;
  std::string accountId;  // "account"."id"
};
void to_json(nlohmann::ordered_json& j, const Zone& z);

// The account as Cloudflare reports it.
struct AccountInfo {
  std::string id;
  std::string name;
};

class Client {
 public:
  Client(std::string token, std::string base, std::shared_ptr<Transport> http);

  // One request: `body` (when given) is sent as JSON; the envelope's "result" is decoded into
  // `result` when given. The error's text is fit for the user.
  Result<void> call(const std::string& method, const std::string& path, const nlohmann::ordered_json* body,
                    nlohmann::json* result) const;
  // As call, keeping what Cloudflare answered when it refused.
  std::optional<CallError> request(const std::string& method, const std::string& path, const nlohmann::ordered_json* body,
                                   nlohmann::json* result) const;

  // GET /accounts/{account}.
  Result<AccountInfo> account(const std::string& accountId) const;
  // Every active zone of the account, in Cloudflare's order, walking at most 1000 pages of 50.
  Result<std::vector<Zone>> zones(const std::string& accountId) const;
  // GET /accounts/{account}/cfd_tunnel?is_deleted=false&per_page=1, success only: a probe of the
  // token's tunnel permission.
  Status probeTunnels(const std::string& accountId) const;
  // GET /zones/{zone}.
  Result<Zone> zone(const std::string& zoneId) const;

 private:
  std::string token_;
  std::string base_;
  std::shared_ptr<Transport> http_;
};

// Text escaped as a URL query component (space as "+", every byte but letters, digits and "-_.~"
// as %XX).
std::string queryEscape(std::string_view text);

}  // namespace wl::cloudflare
