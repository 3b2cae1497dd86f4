// The connector's Prometheus text as parseMetrics reads it. The sums end up in the dashboard's
// JSON, which has no infinity or NaN, so they must stay finite whatever the text says.
#include <cmath>

#include "support.hpp"
#include "tunnels/monitor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = wl::tunnels::parseMetrics(wl::fuzz::asText(data, size));
  wl::fuzz::check(std::isfinite(s.requests) && std::isfinite(s.errors) && std::isfinite(s.concurrent),
                  "every sum is a finite number");
  wl::fuzz::check(s.time == 0, "the sample's time is left to the caller");
  return 0;
}
