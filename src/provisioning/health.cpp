/*
 * Turns the JSON of a status page into a level and label for display, and caches the answer for
 * the whole process. A call takes the cache lock, returns the stored value while it is valid, and
 * otherwise fetches, parses and maps the page's indicator. Failures become an ordinary "unknown"
 * value, so callers have no error to handle.
 */
#include "provisioning/health.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "provisioning/json_fields.hpp"

#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace wl::provisioning {
namespace {

using detail::member;
using detail::text;

using nlohmann::json;

constexpr std::size_t kStatusBodyLimit = 1048576;
constexpr auto kFetchTimeout = std::chrono::seconds(5);
constexpr auto kCacheLifetime = std::chrono::seconds(60);

struct HealthCache {
  std::mutex mu;
  CloudflareHealth value;
  // Empty until the first fetch and after a reset, which forces the next call to fetch. The steady
  // clock keeps expiry independent of changes to the system time.
  std::optional<std::chrono::steady_clock::time_point> validUntil;
};

HealthCache& healthCache() {
  static HealthCache c;
  return c;
}


}  // namespace

nlohmann::ordered_json toJson(const CloudflareHealth& h) {
  return {{"level", h.level}, {"label", h.label}, {"description", h.description}, {"checkedAt", h.checkedAt}};
}

// Matching is exact and case-sensitive: "minor" gives "warning", while "Minor", an empty string or
// a new word gives "unknown". The time stamp is the moment of this call, not one reported by the
// page.
CloudflareHealth healthFromIndicator(std::string_view indicator, std::string_view description) {
  CloudflareHealth h;
  h.description = std::string(description);
  h.checkedAt = rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  if (indicator == "none") {
    h.level = "good";
    h.label = "Operational";
  } else if (indicator == "minor" || indicator == "maintenance") {
    h.level = "warning";
    h.label = "Degraded";
  } else if (indicator == "major" || indicator == "critical") {
    h.level = "bad";
    h.label = "Disruption";
  } else {
    h.level = "unknown";
    h.label = "Unavailable";
  }
  return h;
}

CloudflareHealth fetchCloudflareHealth(const http::Client& client, const std::string& url) {
  CloudflareHealth fallback = healthFromIndicator("unknown", "Cloudflare status is currently unavailable.");
  // Works on a copy of the caller's options, so its timeout and redirect choices carry over and
  // only the body limit changes.
  http::ClientOptions options = client.options();
  options.maxResponseBytes = kStatusBodyLimit;
  auto res = http::Client(options).get(url);
  if (!res || res->status != 200) return fallback;
  json doc;
  try {
    // Only the first JSON value counts.
    std::istringstream in{res->body};
    in >> doc;
  } catch (const json::exception&) {
    return fallback;
  }
  if (!doc.is_object()) return fallback;
  std::string indicator;
  std::string description;
  // A missing or null status, or missing fields in it, leaves both strings empty. The result is
  // then "unknown" with an empty description, not the fallback text.
  if (const json* status = member(doc, "status"); status != nullptr && !status->is_null()) {
    if (!status->is_object() || !text(*status, "indicator", indicator) || !text(*status, "description", description)) {
      return fallback;
    }
  }
  return healthFromIndicator(indicator, description);
}

CloudflareHealth cloudflareHealth() {
  HealthCache& c = healthCache();
  // Held across the fetch: concurrent callers wait and then share the fresh value.
  std::lock_guard lock(c.mu);
  if (c.validUntil && std::chrono::steady_clock::now() < *c.validUntil) return c.value;
  http::ClientOptions options;
  options.timeout = kFetchTimeout;
  options.followRedirects = true;
  c.value = fetchCloudflareHealth(http::Client(options), settings().statusURL);
  // Counted from the end of the fetch, so a slow one still gets its full 60 seconds. The fallback
  // is cached too, which spaces out retries during an outage.
  c.validUntil = std::chrono::steady_clock::now() + kCacheLifetime;
  return c.value;
}

void resetCloudflareHealthCache() {
  HealthCache& c = healthCache();
  std::lock_guard lock(c.mu);
  c.validUntil.reset();
  c.value = {};
}

}  // namespace wl::provisioning
