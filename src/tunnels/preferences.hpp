// The dashboard's appearance, kept in "preferences.json" in the data folder, apart from the saved
// tunnels, so that it survives when the secret store is unavailable.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace wl::tunnels {

struct Preferences {
  std::string theme = "system";  // "light", "dark" or "system"
  bool keepAwake = true;         // hold off system sleep while a tunnel runs (desktop window)
};

// The saved theme; "system" when the file is missing, unreadable or not JSON. The value is not
// checked against the allowed ones: what the file holds is what the dashboard shows.
std::string readPreferences();
// Saves the theme, which must be exactly "light", "dark" or "system". The file is replaced whole
// (temporary file and rename), so a failed save leaves the old one; the folder is created with
// mode 0700 and the file with 0600.
Status savePreferences(std::string_view theme);

// The same on the file in `folder` instead of the data folder.
std::string readPreferences(const std::string& folder);
Status savePreferences(const std::string& folder, std::string_view theme);

// Whether the desktop window keeps the computer from sleeping while a tunnel runs; true unless
// the file says false. Saving it keeps the theme, as saving the theme keeps it.
bool readKeepAwake();
Status saveKeepAwake(bool on);
bool readKeepAwake(const std::string& folder);
Status saveKeepAwake(const std::string& folder, bool on);

}  // namespace wl::tunnels
