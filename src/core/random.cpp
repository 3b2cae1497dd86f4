/*
 * Draws random bytes from the kernel and turns bytes into hexadecimal text; randomID joins the two
 * steps and passes on a failed draw.
 */
#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "core/system_error.hpp"

namespace wl {

Status randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // One call may deliver fewer bytes than asked for, so each round asks for the remainder after
    // done.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", "the system random source", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // For example, 0x3f gives '3' and then 'f'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

Result<std::string> randomID(std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  if (auto s = randomBytes(buf); !s) return s.takeError();
  return hexLower(buf);
}

}  // namespace wl
