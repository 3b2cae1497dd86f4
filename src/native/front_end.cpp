#include "native/front_end.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/platform.hpp"
#include "native/boundary.h"

namespace wl::native {

namespace {

struct Free {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, Free>;

// A malloc'd NUL-terminated copy, freed on every way out of the caller. A string with an inner NUL
// would be cut short on the other side; none of the logic's strings carries one.
CString copy(const std::string& s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.c_str(), s.size() + 1);
  return CString(p);
}

}  // namespace

Status openNativePresenter(const std::string& room, const std::string& url) {
  auto r = copy(room), u = copy(url);
  if (r && u && loft_presenter_open(r.get(), u.get()) == 1) return {};
  return fail("Presenter controls are available in " + std::string(platform::kDesktopApp), 400);
}

void closeNativePresenter(const std::string& room) {
  if (auto r = copy(room)) loft_presenter_close(r.get());
}

void stopNativeCapture(const std::string& room) {
  if (auto r = copy(room)) loft_capture_stop(r.get());
}

void requestNativeKeyframe(const std::string& room) {
  if (auto r = copy(room)) loft_capture_keyframe(r.get());
}

void notifyNativeJoin(const std::string& room, const std::string& member, const std::string& name,
                      const std::string& title) {
  auto r = copy(room), m = copy(member), n = copy(name), t = copy(title);
  if (r && m && n && t) loft_join_alert(r.get(), m.get(), n.get(), t.get());
}

void notifyNativeHands(const std::string& room, const std::string& label) {
  auto r = copy(room), l = copy(label);
  if (r && l) loft_hands_update(r.get(), l.get());
}

void runWindow(const std::string& url) {
  if (auto u = copy(url)) window(u.get());
}

void requestWindowQuit() { request_window_quit(); }

}  // namespace wl::native
