// The five callbacks that the native front end calls, exported with C linkage under the names of
// boundary.h. Each copies its strings, applies the boundary's length guards and hands the call to
// the room's native bridge. Nothing may unwind into the front end's C and Objective-C frames, so a
// failure inside (an allocation) ends the call with the answer for an unknown room.
#include <cstdint>
#include <span>
#include <string>

#include "native/boundary.h"
#include "sessions/native_bridge.hpp"

namespace {

namespace sessions = wl::sessions;

std::string text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// Borrowed bytes within the guard, or nothing: a length outside 1..limit, or a null pointer, is
// dropped without a trace.
std::span<const std::uint8_t> guarded(const std::uint8_t* bytes, int32_t length, std::int64_t limit) {
  if (bytes == nullptr || length <= 0 || length > limit) return {};
  return {bytes, static_cast<std::size_t>(length)};
}

}  // namespace

extern "C" {

int32_t loft_native_allowed(const char* room) {
  try {
    return sessions::nativeAllowed(text(room)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void loft_native_status(const char* room, int32_t active, const char* message) {
  try {
    sessions::nativeStatus(text(room), active != 0, text(message));
  } catch (...) {
  }
}

void loft_native_video(const char* room, const uint8_t* bytes, int32_t length, uint32_t samples) {
  auto frame = guarded(bytes, length, sessions::kMaxNativeVideo);
  if (frame.empty()) return;
  try {
    sessions::nativeVideo(text(room), frame, samples);
  } catch (...) {
  }
}

void loft_native_audio(const char* room, const uint8_t* bytes, int32_t length) {
  auto chunk = guarded(bytes, length, sessions::kMaxNativeAudio);
  if (chunk.empty()) return;
  try {
    sessions::nativeAudio(text(room), chunk);
  } catch (...) {
  }
}

int32_t loft_native_decide(const char* room, const char* member, int32_t allow) {
  try {
    return sessions::nativeDecide(text(room), text(member), allow != 0);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
