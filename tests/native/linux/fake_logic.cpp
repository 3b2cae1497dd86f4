/*
 * Stands in for the logic by implementing the C callbacks of the boundary on top of one
 * process-wide record. What arrives is copied under the record's mutex, so a test may read it from
 * another thread after the caller's buffers are gone. The answers come from values the test set
 * beforehand.
 */
#include "native/linux/fake_logic.hpp"

#include <cstring>

#include "native/boundary.h"

namespace wl::test {
FakeLogic& logic() {
  // Built on first use and shared by all tests in the process, so a test starts with reset().
  static FakeLogic l;
  return l;
}
}  // namespace wl::test

using wl::test::logic;

extern "C" {

int32_t loft_native_allowed(const char*) { return logic().allowed.load(); }

void loft_native_status(const char* room, int32_t active, const char* message) {
  std::lock_guard lock(logic().mu);
  logic().statuses.push_back({room, active, message});
}

void loft_native_video(const char*, const uint8_t* bytes, int32_t length, uint32_t samples) {
  std::lock_guard lock(logic().mu);
  logic().video.emplace_back(bytes, bytes + length);
  logic().videoSamples.push_back(samples);
}

void loft_native_audio(const char*, const uint8_t* bytes, int32_t length) {
  std::lock_guard lock(logic().mu);
  logic().audioBytes += static_cast<std::size_t>(length);
  auto& audio = logic().audio;
  std::size_t n = static_cast<std::size_t>(length) / sizeof(float);
  // The limit is 960000 floats, ten seconds of stereo at 48 kHz. A chunk that would pass it is
  // dropped whole, while audioBytes above has already counted it.
  if (audio.size() + n > 10 * 48000 * 2) return;
  std::size_t at = audio.size();
  audio.resize(at + n);
  std::memcpy(audio.data() + at, bytes, n * sizeof(float));  // F32LE on a little-endian machine
}

int32_t loft_native_decide(const char* room, const char* member, int32_t allow) {
  std::lock_guard lock(logic().mu);
  logic().decisions.push_back({room, member, allow});
  return logic().decideResult;
}

}  // extern "C"
