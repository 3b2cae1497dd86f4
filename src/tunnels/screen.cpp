// Creating screen sessions: a quick or domain tunnel whose origin is a session room.
#include "core/text.hpp"
#include "sessions/screen_room.hpp"
#include "tunnels/manager.hpp"

namespace wl::tunnels {

namespace {
// The runner replaces this with the room's own address when it builds the room.
constexpr const char* kPlaceholderTarget = "http://127.0.0.1:1";
constexpr const char* kDefaultSessionName = "Live demonstration";
}  // namespace

Status Manager::createScreen(const std::string& rawName, const std::string& mode, const std::string& zoneID,
                             const std::string& subdomain, const sessions::ScreenConfig& config, const AuthConfig& auth) {
  std::string name = trim(rawName);
  if (name.empty()) name = kDefaultSessionName;
  if (codePointCount(name) > kMaxNameLength) return fail("Session name must be 80 characters or fewer");
  auto screen = std::make_shared<const sessions::ScreenConfig>(config);
  if (mode.empty() || mode == "quick") return startWithSources(kPlaceholderTarget, name, "", screen, auth);
  if (mode == "domain") {
    // Held through the first start, so two creations never interleave.
    std::lock_guard ops(cloudOps_);
    auto id = prepareDomainSources(kPlaceholderTarget, name, zoneID, subdomain, DomainSources{auth, screen});
    if (!id) return id.takeError();
    return restart(*id);
  }
  return fail("Unknown tunnel type");
}

std::shared_ptr<sessions::ScreenRoom> Manager::screenRoom(const std::string& id) {
  std::lock_guard lock(mu_);
  auto t = findLocked(id);
  return t ? t->screenRoom : nullptr;
}

}  // namespace wl::tunnels
