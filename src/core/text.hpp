// Text helpers on UTF-8: trimming, code points, ASCII case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wl {

// Removes leading and trailing white space (ASCII and the Unicode White_Space characters).
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);

// Number of Unicode code points; each byte of an invalid sequence counts as one.
std::size_t codePointCount(std::string_view s);

std::string asciiLower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, so that it can be sent as JSON.
std::string validUTF8(std::string_view s);
// Valid UTF-8 text of at most `maxBytes` bytes: longer text is cut at a code point boundary and
// ends with an ellipsis, U+2026 (which counts toward the limit; below 3 bytes it stands alone).
std::string cutToBytes(std::string text, std::size_t maxBytes);
// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace wl
