// Every outside address the program talks to, with a compiled default that an environment
// variable overrides (so tests and self-hosted setups can point it elsewhere).
#pragma once

#include <string>

namespace wl {

struct Settings {
  std::string cloudflareApiBase = "https://api.cloudflare.com/client/v4";        // WAYLOFT_CLOUDFLARE_API_BASE
  std::string tunnelCnameDomain = "cfargotunnel.com";                           // WAYLOFT_TUNNEL_CNAME_DOMAIN
  std::string quickTunnelDomain = "trycloudflare.com";                          // WAYLOFT_QUICK_TUNNEL_DOMAIN
  std::string statusURL = "https://www.cloudflarestatus.com/api/v2/status.json";  // WAYLOFT_STATUS_URL
  std::string statusPageURL = "https://www.cloudflarestatus.com/";               // WAYLOFT_STATUS_PAGE_URL
  std::string tokenPageURL = "https://dash.cloudflare.com/profile/api-tokens";   // WAYLOFT_TOKEN_PAGE_URL
  std::string connectorReleaseURL =
      "https://api.github.com/repos/cloudflare/cloudflared/releases/latest";     // WAYLOFT_CONNECTOR_RELEASE_URL
  std::string connectorDownloadPrefix =
      "https://github.com/cloudflare/cloudflared/releases/download/";            // WAYLOFT_CONNECTOR_DOWNLOAD_PREFIX
  std::string videoToolsReleaseURL =
      "https://api.github.com/repos/eugeneware/ffmpeg-static/releases/latest";   // WAYLOFT_VIDEO_TOOLS_RELEASE_URL
  std::string videoToolsDownloadPrefix =
      "https://github.com/eugeneware/ffmpeg-static/releases/download/";          // WAYLOFT_VIDEO_TOOLS_DOWNLOAD_PREFIX
  std::string stunURL = "stun:stun.cloudflare.com:3478";                         // WAYLOFT_STUN_URL
  std::string appID = "app.wayloft.desktop";                                    // WAYLOFT_APP_ID

  // The defaults, each replaced by its environment variable when that is set and non-empty.
  static Settings fromEnvironment();
};

// The process-wide settings, read from the environment on first use.
const Settings& settings();

// $XDG_CONFIG_HOME/Wayloft, or ~/.config/Wayloft; empty when neither can be determined.
std::string dataFolder();

}  // namespace wl
