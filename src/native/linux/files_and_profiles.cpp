// The boundary's file picker and profile entry points in the desktop build. The picker is the
// desktop's own file chooser through the XDG portal; the saved profiles already live in the
// Secret Service, which the logic reaches directly, so the profile entry points answer as the
// headless build does.
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "native/boundary.h"
#include "native/linux/desktop.hpp"
#include "sharing/picker.hpp"

extern "C" {

char* pick_shared_files(int32_t video) {
  if (!wl::desktop::loopRunning()) return nullptr;
  auto picked = wl::sharing::pickSharedFiles(video != 0);
  if (!picked) return nullptr;  // no chooser answered: the same as having none
  std::string text = nlohmann::json(*picked).dump();
  return ::strdup(text.c_str());
}

// errSecUnimplemented (-4): the profiles are not kept behind the boundary on this system.
int32_t load_profiles(char** out) {
  if (out != nullptr) *out = nullptr;
  return -4;
}

int32_t save_profiles(const char* /*json*/) { return -4; }

}  // extern "C"
