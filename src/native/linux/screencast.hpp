// The desktop's ScreenCast portal (org.freedesktop.portal.ScreenCast), the way to capture a
// screen or a window on Wayland: the user picks the source in the desktop's own dialog, and the
// portal hands over a PipeWire remote and the stream's node for pipewiresrc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wl::desktop {

struct ScreenCast {
  int fd = -1;            // the PipeWire remote; the caller owns it
  uint32_t node = 0;      // the stream's PipeWire node
  int width = 0, height = 0;  // the source's size when the portal tells it, else 0
  std::string session;    // the portal session, closed with closeScreenCast
};

struct ScreenCastResult {
  std::optional<ScreenCast> cast;
  bool cancelled = false;  // the user closed the portal's dialog
  std::string error;       // otherwise, why there is no stream
};

// Asks for one monitor or one window with the pointer drawn in, and waits (on the calling thread,
// which must not be the main thread) until the user has chosen or cancelled.
ScreenCastResult openScreenCast();
void closeScreenCast(const std::string& session);

}  // namespace wl::desktop
