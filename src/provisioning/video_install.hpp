// ffmpeg and ffprobe: where the usable copies are, and a background installation of verified
// static builds into the tools folder, replaced only once the whole new set passes a self-test.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace wl::provisioning {

// dataFolder() + "/video-tools", or "" when there is no data folder.
std::string videoBinDir();

// The first of <tools folder>/name, /opt/homebrew/bin/name, /usr/local/bin/name that is an
// executable regular file (links followed), else the search path's, else "".
std::string videoTool(const std::string& name);

// Both "ffmpeg" and "ffprobe" are found.
bool videoToolsReady();

struct VideoToolsState {
  bool installed = false;
  bool installing = false;
  std::string error;  // the last installation's error; "" when none or once a new one starts
};

// {"installed", "installing", "error"}
nlohmann::ordered_json toJson(const VideoToolsState& s);

VideoToolsState videoToolsState();

// Starts installVideoTools() on a background thread unless an installation is running; returns at once.
void startVideoInstall();

// The installation itself (also used by startVideoInstall).
Status installVideoTools();

// The release asset of an installed file for this build: "ffmpeg" -> "ffmpeg-linux-x64.gz",
// "LICENSE" -> "linux-x64.LICENSE.gz" (linux-arm64 on ARM, darwin-x64 on macOS).
std::string videoAssetName(const std::string& file);

}  // namespace wl::provisioning
