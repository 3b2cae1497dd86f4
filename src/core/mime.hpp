// Extension -> media type, from the system table /etc/mime.types with a built-in fallback.
#pragma once

#include <string>
#include <string_view>

namespace wl {

// Media type for a file name or path by its last extension (case-insensitive); text types carry
// "; charset=utf-8". Unknown extensions give "application/octet-stream".
std::string mediaTypeFor(std::string_view fileName);

}  // namespace wl
