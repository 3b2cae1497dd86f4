/*
 * Lays environment variables over the compiled defaults and works out the data folder. settings()
 * keeps its first result, so a variable changed later has no effect there, while dataFolder()
 * reads the environment on each call.
 */
#include "core/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace wl {
namespace {

void override(std::string& field, const char* variable) {
  const char* v = std::getenv(variable);
  if (v != nullptr && *v != '\0') field = v;
}

}  // namespace

Settings Settings::fromEnvironment() {
  Settings s;
  override(s.cloudflareApiBase, "WAYLOFT_CLOUDFLARE_API_BASE");
  override(s.tunnelCnameDomain, "WAYLOFT_TUNNEL_CNAME_DOMAIN");
  override(s.quickTunnelDomain, "WAYLOFT_QUICK_TUNNEL_DOMAIN");
  override(s.statusURL, "WAYLOFT_STATUS_URL");
  override(s.statusPageURL, "WAYLOFT_STATUS_PAGE_URL");
  override(s.tokenPageURL, "WAYLOFT_TOKEN_PAGE_URL");
  override(s.connectorReleaseURL, "WAYLOFT_CONNECTOR_RELEASE_URL");
  override(s.connectorDownloadPrefix, "WAYLOFT_CONNECTOR_DOWNLOAD_PREFIX");
  override(s.videoToolsReleaseURL, "WAYLOFT_VIDEO_TOOLS_RELEASE_URL");
  override(s.videoToolsDownloadPrefix, "WAYLOFT_VIDEO_TOOLS_DOWNLOAD_PREFIX");
  override(s.stunURL, "WAYLOFT_STUN_URL");
  override(s.appID, "WAYLOFT_APP_ID");
  return s;
}

const Settings& settings() {
  // The language runs this initialisation once, even when several threads arrive together.
  static const Settings s = Settings::fromEnvironment();
  return s;
}

std::string dataFolder() {
  // A relative value is passed over, as it would make the folder depend on the current directory.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return std::string(x) + "/Wayloft";
  const char* home = std::getenv("HOME");
  std::string h = (home != nullptr) ? home : "";
  if (h.empty()) {
    // The path is copied into h because a later password lookup may overwrite the returned record.
    if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) h = pw->pw_dir;
  }
  if (h.empty()) return {};
  return h + "/.config/Wayloft";
}

}  // namespace wl
