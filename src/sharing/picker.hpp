// The desktop's own file chooser: org.freedesktop.portal.FileChooser on the session bus, which
// GNOME and KDE both provide, reached through GIO's D-Bus.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"

namespace wl::sharing {

// The message when no desktop file chooser answers; the dashboard then offers its own chooser.
inline constexpr const char* kNoPicker = "No desktop file chooser is available";

// Shows the chooser (several files, no folders) and waits until it closes, however long that is;
// one chooser at a time. The absolute paths chosen, in order; none when the user cancelled.
Result<std::vector<std::string>> pickSharedFiles(bool video);

}  // namespace wl::sharing
