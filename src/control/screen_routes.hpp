// The host side of screen sessions in the control API: creating a session and opening the
// host's page of a running one.
#pragma once

#include "http/simple.hpp"

namespace wl::tunnels {
class Manager;
}

namespace wl::control {

inline constexpr std::size_t kScreenCreateLimit = 8192;

// Answers every request whose path begins with "/api/screen/" (the guards have run).
http::Response screenAPI(tunnels::Manager& manager, http::Request& req);

}  // namespace wl::control
