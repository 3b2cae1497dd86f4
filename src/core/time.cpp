#include "core/time.hpp"

#include <ctime>

namespace wl {

std::string rfc3339(std::int64_t seconds, std::int64_t nanos) {
  // Normalise so that 0 <= nanos < 1e9.
  seconds += nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  if (nanos < 0) { nanos += 1'000'000'000; --seconds; }
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::string rfc3339(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return rfc3339(ns / 1'000'000'000, ns % 1'000'000'000);
}

std::int64_t unixMillis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t nowMillis() { return unixMillis(std::chrono::system_clock::now()); }

}  // namespace wl
