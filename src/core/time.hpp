// Wall-clock helpers: RFC 3339 text and milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace wl {

using SystemTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z", with fractional seconds (trailing zeros dropped) when not whole, in UTC.
std::string rfc3339(SystemTime t);
// Same, from seconds and nanoseconds since the epoch (as stat(2) reports them).
std::string rfc3339(std::int64_t seconds, std::int64_t nanos);
// Same in the local time zone, with its offset ("+05:30"; "Z" where the offset is zero).
std::string rfc3339Local(std::int64_t seconds, std::int64_t nanos);

std::int64_t unixMillis(SystemTime t);
std::int64_t nowMillis();

}  // namespace wl
