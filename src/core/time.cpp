/*
 * Turns a point in time into RFC 3339 text or Unix milliseconds. The text overloads all end in
 * formatRFC3339, which alone carries and borrows between seconds and nanoseconds, so callers may
 * pass a negative or oversized nanosecond part.
 */
#include "core/time.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace wl {

namespace {

// "2006-01-02T15:04:05", fractional seconds without trailing zeros, then "Z" or the offset
// (+hh:mm) of the local zone when `local`.
std::string formatRFC3339(std::int64_t seconds, std::int64_t nanos, bool local) {
  // Normalise so that 0 <= nanos < 1e9.
  seconds += nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  // C++ division truncates toward zero, so a time before the epoch leaves a negative remainder: -1
  // s and -500000000 ns become -2 s and 500000000 ns, printed as 23:59:58.5.
  if (nanos < 0) { nanos += 1'000'000'000; --seconds; }
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (local) localtime_r(&tt, &tm);
  else gmtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    // Some digit is nonzero here, so the trimming stops before the point: ".500000000" becomes
    // ".5".
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) return out + "Z";
  char zone[32];
  // The sign is written apart, hence the absolute values: -12600 gives "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600 % 100, (std::labs(off) % 3600) / 60);
  return out + zone;
}

}  // namespace

std::string rfc3339(std::int64_t seconds, std::int64_t nanos) { return formatRFC3339(seconds, nanos, false); }

std::string rfc3339Local(std::int64_t seconds, std::int64_t nanos) { return formatRFC3339(seconds, nanos, true); }

std::string rfc3339(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return rfc3339(ns / 1'000'000'000, ns % 1'000'000'000);
}

// Truncates toward zero, so 1.5 ms before the epoch gives -1.
std::int64_t unixMillis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t nowMillis() { return unixMillis(std::chrono::system_clock::now()); }

}  // namespace wl
