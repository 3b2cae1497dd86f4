// Test-only access to the Manager's internals: the registry entry of an id read under the manager
// lock, and the creation step of a domain tunnel without its start. Production code uses the
// public surface of tunnels/manager.hpp.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tunnels/manager.hpp"

namespace wl::tunnels {

struct ManagerTestAccess {
  // Runs fn with the manager lock held, passing the entry of the id (null when there is none).
  template <class F>
  static auto withTunnel(Manager& m, const std::string& id, F&& fn) {
    std::lock_guard lock(m.mu_);
    return fn(m.findLocked(id));
  }

  // The status of the entry, or "gone" when there is none.
  static std::string statusOf(Manager& m, const std::string& id) {
    return withTunnel(m, id, [](const std::shared_ptr<Tunnel>& t) { return t ? t->status : std::string("gone"); });
  }

  // Creates the named tunnel and its saved, stopped entry as a start would, and starts nothing.
  static Result<std::string> prepareDomain(Manager& m, const std::string& target, const std::string& name,
                                           const std::string& zoneID, const std::string& subdomain) {
    std::lock_guard ops(m.cloudOps_);
    return m.prepareDomainSources(target, name, zoneID, subdomain, DomainSources{});
  }
};

}  // namespace wl::tunnels
