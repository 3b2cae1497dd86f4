// The logic's callbacks as they answer for a room that is not attached: used only while the
// program is built without its native presenter bridge.
#include "native/boundary.h"

extern "C" {
int32_t loft_native_allowed(const char*) { return 0; }
void loft_native_status(const char*, int32_t, const char*) {}
void loft_native_video(const char*, const uint8_t*, int32_t, uint32_t) {}
void loft_native_audio(const char*, const uint8_t*, int32_t) {}
int32_t loft_native_decide(const char*, const char*, int32_t) { return 0; }
}
