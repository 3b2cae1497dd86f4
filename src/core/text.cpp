#include "core/text.hpp"

#include <cstdint>
#include <cstring>


namespace wl {
namespace {

// Decodes one code point at s[i]; sets len to its byte length (1 for an invalid byte).
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  std::size_t extra = (b >= 0xf0 && b < 0xf8) ? 3 : (b >= 0xe0 && b < 0xf0) ? 2 : (b >= 0xc2 && b < 0xe0) ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) return 0xfffd;
  char32_t cp = b & (0x3f >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (c & 0x3f);
  }
  len = extra + 1;
  return cp;
}

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f:
    case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

}  // namespace

std::string_view trimView(std::string_view s) {
  std::size_t start = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (!isSpace(decodeAt(s, i, len))) {
      if (start == std::string_view::npos) start = i;
      end = i + len;
    }
    i += len;
  }
  if (start == std::string_view::npos) return {};
  return s.substr(start, end - start);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::size_t codePointCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    decodeAt(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {
// Each byte of w with 'A' to 'Z' lowered; eight at a time. A byte's high bit is set in `upper` for
// a byte of 'A' to 'Z' alone: the sums cannot carry from one byte into the next, as each byte is
// at most 0x7f before them.
std::uint64_t lowerAscii(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const std::uint64_t low7 = w & ~highs;
  const std::uint64_t atLeastA = low7 + ones * (0x80 - 'A');
  const std::uint64_t aboveZ = low7 + ones * (0x80 - 'Z' - 1);
  const std::uint64_t upper = atLeastA & ~aboveZ & ~w & highs;
  return w | (upper >> 2);
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y && lowerAscii(x) != lowerAscii(y)) return false;
  }
  for (; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(s);
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace wl

namespace wl {

std::string validUTF8(std::string_view s) {
  // Well-formed sequences by Unicode's Table 3-7; each maximal subpart of an ill-formed one becomes
  // one U+FFFD (the "substitution of maximal subparts" practice that WHATWG's decoder follows).
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b >= 0xc2 && b <= 0xdf) need = 1;
    else if (b == 0xe0) need = 2, lo = 0xa0;
    else if (b == 0xed) need = 2, hi = 0x9f;
    else if (b >= 0xe1 && b <= 0xef) need = 2;
    else if (b == 0xf0) need = 3, lo = 0x90;
    else if (b == 0xf4) need = 3, hi = 0x8f;
    else if (b >= 0xf1 && b <= 0xf3) need = 3;
    std::size_t len = 1;
    bool ok = need > 0;
    for (std::size_t k = 1; ok && k <= need; ++k) {
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      auto c = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c & 0xc0) != 0x80) {
        ok = false;
        break;
      }
      ++len;
    }
    if (ok) out.append(s.substr(i, len));
    else out.append("\xEF\xBF\xBD");
    i += len;
  }
  return out;
}

std::string cutToBytes(std::string text, std::size_t maxBytes) {
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes >= kEllipsis.size() ? maxBytes - kEllipsis.size() : 0;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  text.append(kEllipsis);
  return text;
}

}  // namespace wl
