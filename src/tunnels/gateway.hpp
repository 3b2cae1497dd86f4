// The gateway: every running tunnel's connector forwards public traffic to it. It enforces
// optional Basic authentication, rewrites forwarding headers, forbids caching, counts distinct
// recent visitors and can cut all of its connections at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "tunnels/auth.hpp"

namespace boost::asio {
class io_context;
}

namespace wl::tunnels {

class Gateway : public std::enable_shared_from_this<Gateway> {
 public:
  using Clock = std::chrono::system_clock;

  struct Snapshot {
    AuthView auth;
    int visitors = 0;
  };

  // What happens to one visitor request before the origin sees it.
  struct Admission {
    enum class Outcome { pass, stopped, unauthorized };
    Outcome outcome = Outcome::pass;
    bool stripAuthorization = false;  // the Authorization header must not reach the origin
  };

  // Visitors seen this long ago or earlier no longer count; the table holds at most kMaxVisitors.
  static constexpr std::chrono::seconds kVisitorWindow{300};
  static constexpr std::size_t kMaxVisitors = 10000;

  // newGateway: proxies to `target` (an http:// or https:// URL) from a fresh loopback port.
  static Result<std::shared_ptr<Gateway>> create(boost::asio::io_context& io, const std::string& target,
                                                 const AuthConfig& auth);
  // A closed gateway with no listener, holding settings (a stopped tunnel's, or a candidate).
  static std::shared_ptr<Gateway> detached(const AuthConfig& auth);
  ~Gateway();

  Status setAuth(bool enabled, const std::string& username, const std::string& password);
  void applyAuth(const AuthConfig& auth);
  AuthConfig authSnapshot() const;
  Snapshot snapshot();
  void recordVisitor(std::string_view clientAddress, Clock::time_point now);
  void close();

  // The checks of the request path: a closed gateway stops every request; with authentication
  // on, the Basic credentials in `authorization` must match; then the visitor at `connectingIP`
  // (the CF-Connecting-IP header) is counted.
  Admission admit(std::string_view authorization, std::string_view connectingIP, Clock::time_point now);

  // "127.0.0.1:port"; empty for a detached gateway.
  const std::string& address() const { return address_; }
  bool closed() const;

 private:
  Gateway() = default;
  void pruneLocked(Clock::time_point now);
  void closeConnections();

  struct Impl;
  mutable std::mutex mu_;  // guards everything below but address_ and impl_, set before sharing
  AuthConfig auth_;
  std::map<Bytes32, Clock::time_point> visitors_;
  Clock::time_point oldestVisit_{};  // no entry of visitors_ is older: most prunes find nothing to do
  Bytes32 visitorSalt_{};
  bool closed_ = true;
  std::string address_;
  std::shared_ptr<Impl> impl_;  // server and proxy; absent when detached
};

}  // namespace wl::tunnels
