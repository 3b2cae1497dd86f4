// The profile document: every saved tunnel and the linked account, written whole to the
// saved-tunnel storage after every change and read once at start.
#pragma once

#include <string>

#include "core/result.hpp"

namespace wl::tunnels {

class Manager;

// Reads and checks the stored document and fills the registry and the account; the first failing
// check leaves both empty and returns its message (which becomes the storage error).
Status restoreProfiles(Manager& manager);

// True when the name is at most 253 bytes, has a dot, and every label is one DNS label.
bool validHostname(const std::string& name);

}  // namespace wl::tunnels
