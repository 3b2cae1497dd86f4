// Installs the connector from its project's latest release: the release's SHA-256 digest is
// checked before anything is unpacked, and the managed copy is replaced by an atomic rename.
#pragma once

#include <string>

#include "core/result.hpp"

namespace wl::provisioning {

// The release asset for this build: "cloudflared-linux-amd64" or "cloudflared-linux-arm64" (the
// program itself) on Linux, "cloudflared-darwin-amd64.tgz" (a gzip tar archive) on macOS.
std::string connectorAssetName();

// Installs connectorAssetName() into managedBinary(). Fails at once with "Installation already in
// progress" while another installation runs. On failure nothing is left behind and an existing
// managed copy is untouched.
Status installCloudflared();

// The same with a named asset: a name ending in ".tgz" is read as a gzip tar archive that holds
// the program, any other name is the program itself.
Status installCloudflared(const std::string& assetName);

}  // namespace wl::provisioning
