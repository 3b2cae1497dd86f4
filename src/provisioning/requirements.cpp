/*
 * Finds out whether a usable connector is present by running it with "--version", and remembers
 * the answer for ten seconds. connectorRequirement looks up the path, then returns the remembered
 * result or stores a new one from check(). The single cache is shared by the whole process and
 * guarded by its mutex, which invalidateRequirements takes as well.
 */
#include "provisioning/requirements.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace wl::provisioning {
namespace {

constexpr auto kCacheLifetime = std::chrono::seconds(10);
constexpr auto kVersionTimeout = std::chrono::seconds(3);

struct RequirementCache {
  std::mutex mu;
  std::string path;
  std::optional<std::chrono::steady_clock::time_point> checkedAt;  // nullopt when invalidated
  ConnectorRequirement result;
};

RequirementCache& cache() {
  static RequirementCache c;
  return c;
}

ConnectorRequirement check(const std::string& path) {
  ConnectorRequirement r;
  r.detail = "Install the connector to share your local applications.";
  if (path.empty()) return r;
  // A failed start, a timeout, an unsuccessful exit and unexpected output all give the same repair
  // message and leave installed false.
  auto run = runCaptured({path, "--version"}, kVersionTimeout);
  if (!run || run->timedOut || !run->status.success() ||
      run->output.find("cloudflared version") == std::string::npos) {
    r.detail = "The installed connector cannot run. Install a verified copy to repair it.";
    return r;
  }
  r.installed = true;
  r.version = trim(run->output);
  r.detail = r.version;
  return r;
}

}  // namespace

nlohmann::ordered_json toJson(const ConnectorRequirement& r) {
  return {{"installed", r.installed}, {"version", r.version}, {"detail", r.detail}};
}

ConnectorRequirement connectorRequirement(const std::function<std::string()>& findPath) {
  RequirementCache& c = cache();
  // Held across the version query, so concurrent state polls run it at most once per period.
  std::lock_guard lock(c.mu);
  std::string path = findPath ? findPath() : std::string();
  auto now = std::chrono::steady_clock::now();
  // findPath has run even when the cache answers, so a changed path misses at once. Results that
  // say "not installed" are cached too.
  if (c.checkedAt && path == c.path && now - *c.checkedAt < kCacheLifetime) return c.result;
  c.result = check(path);
  c.path = path;
  // The clock is read again because check() may take seconds; the lifetime counts from its end.
  c.checkedAt = std::chrono::steady_clock::now();
  return c.result;
}

void invalidateRequirements() {
  RequirementCache& c = cache();
  std::lock_guard lock(c.mu);
  c.checkedAt.reset();
}

std::string managedBinary() {
  std::string data = dataFolder();
  if (data.empty()) return {};
  return data + "/bin/cloudflared";
}

}  // namespace wl::provisioning
