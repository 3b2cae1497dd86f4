// The control server: the dashboard's files and its JSON API on the loopback control address,
// guarded by the Host header, the bearer token and the Origin header.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/simple.hpp"

namespace wl::tunnels {
class Manager;
}

namespace wl::control {

class ControlHandler {
 public:
  // address: "127.0.0.1:port"; token: the 64-hex-digit control token.
  ControlHandler(tunnels::Manager& manager, std::string address, std::string token);
  ~ControlHandler();

  http::Response handle(http::Request& req);
  // The body limit of a request, by route; bodies over it fail to decode.
  static std::size_t bodyLimit(const http::Request& req);
  // Whether a request may block (locks, outside programs, the network) and must leave the I/O
  // threads: every API call; the embedded files never block.
  static bool mayBlock(const http::Request& req);
  // The fields every answer of the control server carries, also those the HTTP layer makes.
  static const std::vector<std::pair<std::string, std::string>>& securityFields();

 private:
  struct Routes;
  tunnels::Manager& manager_;
  std::string address_;
  std::string token_;
  std::string origin_;
  std::unique_ptr<Routes> routes_;
};

}  // namespace wl::control
