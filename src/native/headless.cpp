// The front end's entry points for a build without one: every answer is that of a front end whose
// application loop does not run. The window and capture calls have nothing to act on and return
// at once; the two that report whether a loop runs say it does not.
#include "native/boundary.h"

#include <cstddef>

extern "C" {

// Never called: a build without a front end always runs headless.
void window(const char* /*url*/) {}

void request_window_quit(void) {}

int32_t loft_presenter_open(const char* /*room*/, const char* /*url*/) { return 0; }

void loft_presenter_close(const char* /*room*/) {}

void loft_join_alert(const char* /*room*/, const char* /*member*/, const char* /*name*/, const char* /*title*/) {}

void loft_hands_update(const char* /*room*/, const char* /*label*/) {}

void loft_capture_stop(const char* /*room*/) {}

void loft_capture_keyframe(const char* /*room*/) {}

// There is no encoder to exercise; returning at once is what a caller that waits for frames sees
// when no capture exists.
void loft_capture_fixture(const char* /*room*/, int32_t /*frames*/) {}

char* pick_shared_files(int32_t /*video*/) { return nullptr; }

// This build keeps its profiles in the Secret Service (src/tunnels/storage_secret.*), not behind
// the boundary. errSecUnimplemented (-4) is the Keychain's own answer for an operation a system
// does not provide.
int32_t load_profiles(char** out) {
  if (out != nullptr) *out = nullptr;
  return -4;
}

int32_t save_profiles(const char* /*json*/) { return -4; }

}  // extern "C"
