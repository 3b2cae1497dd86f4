// The system's errno texts in this program's sentences.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace wl {

// The system's text for an errno value ("No such file or directory"); thread-safe.
std::string systemErrorText(int err);

// "Cannot <action> <what>: <the system's text for err>"
Error systemError(std::string_view action, std::string_view what, int err);

}  // namespace wl
