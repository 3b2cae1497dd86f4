// Writing the registry to the saved-tunnel storage.
#include "tunnels/manager.hpp"

namespace wl::tunnels {

Status Manager::persistWithAuthLocked(const std::string& id, const AuthConfig* replacement) {
  (void)id;
  (void)replacement;
  if (!storage_) return {};
  if (!storageError_.empty())
    return fail("Saved tunnels are unavailable: " + storageError_ + ". Restart after unlocking Keychain");
  return fail("Could not save tunnels to Keychain: saved tunnels are not available yet");
}

}  // namespace wl::tunnels
