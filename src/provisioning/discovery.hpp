// The web applications already listening on loopback, offered as tunnel targets. On Linux the
// listening TCP sockets come from the kernel (sock_diag, or the /proc/net tables) and their
// processes from /proc, with no outside tool; lsof's field output is understood too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace wl::provisioning {

struct DetectedApp {
  std::string process;  // the command name
  int port = 0;
  std::string url;      // "http://127.0.0.1:<port>", another 127.x address, or "http://[::1]:<port>"
};

// {"process", "port", "url"}
nlohmann::ordered_json toJson(const DetectedApp& a);

// One listening socket as lsof names it: the command and "host:port" ("*:3000", "[::1]:8080").
struct Listener {
  std::string command;
  std::string name;
};

// Keeps the sockets reachable on loopback, drops the connector, this application and the control
// address, one entry per distinct loopback address, ordered by port.
std::vector<DetectedApp> selectListeners(const std::vector<Listener>& listeners, std::string_view controlAddress);

// The same over the output of "lsof +c 0 -nP -iTCP -sTCP:LISTEN -Fpcn".
std::vector<DetectedApp> parseListeners(std::string_view lsofOutput, std::string_view controlAddress);

// The listening TCP sockets of the processes we may inspect, read from procRoot/net/tcp, tcp6 and
// each procRoot/<pid>/fd, in process id order.
Result<std::vector<Listener>> procListeners(const std::string& procRoot = "/proc");

// Runs lsof (killed after 5 seconds) and parses its output.
Result<std::vector<DetectedApp>> discoverWithLsof(const std::string& lsofPath, std::string_view controlAddress);

// From the kernel and /proc on Linux, from /usr/sbin/lsof elsewhere. Fails with "Could not read local listening
// ports. You can still enter a URL manually".
Result<std::vector<DetectedApp>> discoverApps(const std::string& controlAddress);

}  // namespace wl::provisioning
