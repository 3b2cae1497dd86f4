// Identifiers and secrets from the operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/result.hpp"

namespace wl {

// Fills `out` from getrandom(2); fails only when the kernel refuses.
Status randomBytes(std::span<std::uint8_t> out);

// n random bytes as 2n lowercase hexadecimal digits, high nibble first.
Result<std::string> randomID(std::size_t bytes);

// Lowercase hexadecimal text of bytes.
std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace wl
