// The room's side of the native presenter: the registry of rooms attached to the native front
// end (by host token, the room key), the front end as the room sees it, and the five calls that
// the front end makes into the logic (the C boundary's callbacks forward to these).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/result.hpp"

namespace wl::sessions {

class ScreenRoom;

// The boundary's length guards: larger (or empty) frames and chunks are dropped unread.
inline constexpr std::int64_t kMaxNativeVideo = 16777216;
inline constexpr std::int64_t kMaxNativeAudio = 1048576;
inline constexpr std::size_t kNativeAudioQueue = 8;  // chunks waiting for the host page

// What a room asks of the native front end. Every call only queues work on the front end's main
// thread and returns, so a room makes them with its lock held. The product's goes over the C
// boundary (boundaryFrontEnd); tests plug in a recorder.
class NativeFrontEnd {
 public:
  virtual ~NativeFrontEnd() = default;
  // An error when no application loop runs to show the session view.
  virtual Status openPresenter(const std::string& room, const std::string& hostURL) = 0;
  virtual void closePresenter(const std::string& room) = 0;
  virtual void stopCapture(const std::string& room) = 0;
  virtual void requestKeyframe(const std::string& room) = 0;
  virtual void notifyJoin(const std::string& room, const std::string& member, const std::string& name,
                          const std::string& title) = 0;
  virtual void notifyHands(const std::string& room, const std::string& label) = 0;
};

std::shared_ptr<NativeFrontEnd> boundaryFrontEnd();

// The registry (one process-wide mutex, held only for the lookup).
void registerNativeRoom(const std::string& token, const std::shared_ptr<ScreenRoom>& room);
// Removes the entry only while it still names `room`: a later room's registration stays.
void unregisterNativeRoom(const std::string& token, const ScreenRoom* room);
std::shared_ptr<ScreenRoom> nativeRoom(const std::string& token);

// The front end's calls, after the boundary's guards. Unknown tokens and closed rooms answer "not
// allowed" and "nothing to decide" (0); their media is dropped.
bool nativeAllowed(const std::string& token);
void nativeStatus(const std::string& token, bool active, const std::string& message);
// One H.264 access unit in Annex B form and its duration in 90 kHz ticks; borrowed for the call.
void nativeVideo(const std::string& token, std::span<const std::uint8_t> accessUnit, std::uint32_t samples);
// Interleaved stereo 32-bit float PCM at 48 kHz; borrowed for the call.
void nativeAudio(const std::string& token, std::span<const std::uint8_t> chunk);
// 1 applied, 0 nothing to decide, -1 every guest slot is taken (the member stays pending).
int nativeDecide(const std::string& token, const std::string& member, bool allow);

}  // namespace wl::sessions
