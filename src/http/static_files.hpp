// The web folder compiled into the program.
#pragma once

#include <string>
#include <string_view>

namespace wl::http {

struct StaticFile {
  std::string_view data;
  std::string contentType;
};

// The embedded file at an absolute path such as "/index.html" or "/session/app.js"; null when none.
const StaticFile* findStatic(std::string_view path);

}  // namespace wl::http
