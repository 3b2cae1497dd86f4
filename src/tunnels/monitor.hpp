// Readiness and traffic metrics of a running connector.
#pragma once

#include <string_view>

#include "tunnels/tunnel.hpp"

namespace wl::tunnels {

// Sums the connector's request, error and concurrency series of a Prometheus text exposition.
// The sample's time is 0.
Sample parseMetrics(std::string_view text);

}  // namespace wl::tunnels
