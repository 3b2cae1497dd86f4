// Whether a working connector is present: the dashboard's readiness check, with a short-lived
// process-wide cache so that state polls do not run the connector every time.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace wl::provisioning {

struct ConnectorRequirement {
  bool installed = false;  // a connector was found and answered its version query
  std::string version;     // the trimmed version output; "" when not installed
  std::string detail;      // the version when installed, otherwise what the user can do
};

// {"installed", "version", "detail"}
nlohmann::ordered_json toJson(const ConnectorRequirement& r);

// Runs `findPath` (the connector search: managed copy first) and "<path> --version" with a
// 3-second limit, unless the same path was checked less than 10 seconds ago. Never fails.
ConnectorRequirement connectorRequirement(const std::function<std::string()>& findPath);

// Forgets the cached result, so the next check runs the connector again (after an install).
void invalidateRequirements();

// The managed copy: dataFolder() + "/bin/cloudflared", or "" when there is no data folder.
std::string managedBinary();

}  // namespace wl::provisioning
