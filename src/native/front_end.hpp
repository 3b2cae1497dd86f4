// The logic's calls into the native front end, over the C boundary (boundary.h). Each wrapper
// hands the entry point NUL-terminated copies of its strings that live only for the call; the
// front end copies what it keeps. Every call returns at once: the front end only queues work on
// its main thread, so these may be made while a room lock is held.
#pragma once

#include <string>

#include "core/result.hpp"

namespace wl::native {

// Opens (or brings forward) the session view for a room key on its host URL.
Status openNativePresenter(const std::string& room, const std::string& url);
void closeNativePresenter(const std::string& room);
void stopNativeCapture(const std::string& room);
void requestNativeKeyframe(const std::string& room);
void notifyNativeJoin(const std::string& room, const std::string& member, const std::string& name,
                      const std::string& title);
// An empty label hides the raised-hands notice.
void notifyNativeHands(const std::string& room, const std::string& label);
// Runs the front end's application loop on the calling (main) thread until it ends.
void runWindow(const std::string& url);
void requestWindowQuit();

}  // namespace wl::native
