#include "core/system_error.hpp"

#include <cstring>

namespace wl {

std::string systemErrorText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

Error systemError(std::string_view action, std::string_view what, int err) {
  return fail("Cannot " + std::string(action) + " " + std::string(what) + ": " + systemErrorText(err));
}

}  // namespace wl
