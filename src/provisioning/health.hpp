// Cloudflare's global service status for the dashboard's header, from the public status page,
// fetched at most once a minute. Failing to reach the page is never an error.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http/curl.hpp"

namespace wl::provisioning {

struct CloudflareHealth {
  std::string level;        // "good", "warning", "bad" or "unknown"
  std::string label;        // "Operational", "Degraded", "Disruption" or "Unavailable"
  std::string description;  // the status page's own description
  std::string checkedAt;    // RFC 3339, whole seconds, UTC
};

// {"level", "label", "description", "checkedAt"}
nlohmann::ordered_json toJson(const CloudflareHealth& h);

// The cached status, fetched anew from settings().statusURL when the cache is a minute old. The
// cache lock is held across the fetch, so concurrent callers wait and share one fetch.
CloudflareHealth cloudflareHealth();

// One fetch: any failure (transport, a status other than 200, a body over 1 MiB or not the
// expected JSON) gives level "unknown" with "Cloudflare status is currently unavailable.".
CloudflareHealth fetchCloudflareHealth(const http::Client& client, const std::string& url);

CloudflareHealth healthFromIndicator(std::string_view indicator, std::string_view description);

// Empties the cache (tests).
void resetCloudflareHealthCache();

}  // namespace wl::provisioning
