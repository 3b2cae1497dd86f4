#include "native/boundary.h"
#include "native/linux/shell.hpp"

namespace wl::desktop {
void captureAttach(const std::string&, const std::string&, WebKitUserContentManager*, GtkWindow*) {}
void captureRemove(const std::string&) {}
}  // namespace wl::desktop

extern "C" {
void loft_capture_stop(const char*) {}
void loft_capture_keyframe(const char*) {}
void loft_capture_fixture(const char*, int32_t) {}
}
