// The settings of one screen session (quality and TURN relay) and their validation, plus the
// summary of a running room that the dashboard shows.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace wl::sessions {

struct ScreenConfig {
  std::string quality = "1080";  // "720", "1080" or "1440": what the session page preselects
  bool relay = false;            // a TURN URL is configured
  std::string turnURL;           // trimmed
  std::string turnUsername;      // as entered
  std::string turnPassword;      // as entered
};

// Validates and normalises the settings as the dashboard sends them (and as they are saved):
// an empty quality means "1080"; a TURN URL needs a user name and a password.
Result<ScreenConfig> screenConfig(std::string_view quality, std::string_view turnURL, std::string_view turnUsername,
                                  std::string_view turnPassword);

// A "turn:" or "turns:" URI as RFC 7065 writes it: scheme ":" host [":" port] ["?transport=" name].
bool validTurnURI(std::string_view uri);

// What the dashboard shows of a running room.
struct ScreenSummary {
  int participants = 0;  // approved members with a media connection, the host included
  int waiting = 0;       // pending join requests
  bool presenting = false;
};

}  // namespace wl::sessions
