// The gateway: every running tunnel's connector forwards public traffic to it. It enforces
// optional Basic authentication, rewrites forwarding headers, forbids caching, counts distinct
// recent visitors and can cut all of its connections at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "tunnels/auth.hpp"

namespace boost::asio {
class io_context;
}

namespace wl::tunnels {

// The gateway's time-outs and bounds; tests shorten them.
struct GatewayOptions {
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};  // a request's head
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};        // between requests
  // Requests with the origin at once, and how long one more waits for its turn before 503.
  std::size_t maxOriginConnections = 256;
  std::chrono::milliseconds originWait{std::chrono::seconds(10)};
  // Request bodies slower than this (bytes per second, after the grace period) are cut.
  std::uint64_t minBodyRate = 1024;
  std::chrono::milliseconds bodyGrace{std::chrono::seconds(30)};
};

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
    // Which Authorization fields must not reach the origin.
    enum class Strip { none, basic, all };
    Outcome outcome = Outcome::pass;
    Strip strip = Strip::none;
  };

  // What the gateway remembers about one visitor connection between its requests, so that a
  // kept-alive connection repeating what it sent before costs no digest and no lock: the settings
  // it was last admitted under (and their generation), the one Authorization value admitted then,
  // and the visitor address it last recorded and when.
  struct ConnectionMemo {
    std::uint64_t generation = 0;  // 0: nothing remembered
    std::shared_ptr<const AuthConfig> auth;
    std::string admitted;  // empty: no Authorization value was admitted
    std::string visitor;
    Clock::time_point visitorRecorded{};
    ConnectionMemo() = default;
    ConnectionMemo(std::uint64_t g, std::shared_ptr<const AuthConfig> a) : generation(g), auth(std::move(a)) {}
    ConnectionMemo& operator=(ConnectionMemo&& other) noexcept;
    ConnectionMemo(const ConnectionMemo&) = delete;
    ~ConnectionMemo();  // wipes the admitted value: it holds a password
  };
  // A visitor seen again on the same connection within this time is not recorded again: its
  // last visit may read up to this much earlier than it was (against a window of kVisitorWindow).
  static constexpr std::chrono::seconds kRevisitInterval{1};

  // Visitors seen this long ago or earlier no longer count; the table holds at most kMaxVisitors.
  static constexpr std::chrono::seconds kVisitorWindow{300};
  static constexpr std::size_t kMaxVisitors = 10000;

  // newGateway: proxies to `target` (an http:// or https:// URL) from a fresh loopback port.
  static Result<std::shared_ptr<Gateway>> create(boost::asio::io_context& io, const std::string& target,
                                                 const AuthConfig& auth, const GatewayOptions& options = {});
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
  // on, the request must carry Basic credentials among its Authorization values and every Basic
  // one must match; then the visitor at `connectingIP` (the CF-Connecting-IP header) is counted.
  // With a memo (the connection's), a request carrying exactly the one Authorization value that
  // was admitted before, under settings that have not changed since, passes without a digest
  // (the values are compared in constant time).
  Admission admit(std::span<const std::string_view> authorizations, std::string_view connectingIP,
                  Clock::time_point now, ConnectionMemo* memo = nullptr);

  // Whether an Authorization value is of the Basic scheme (any letter case), as an origin would
  // read it: the scheme ends at the first blank.
  static bool isBasic(std::string_view authorization);

  // "127.0.0.1:port"; empty for a detached gateway.
  const std::string& address() const { return address_; }
  bool closed() const;

  // What a request's checks read and change (the settings, the open or closed state, the visitor
  // table): shared with the server's handlers, which hold it for as long as any of its
  // connections, so that a request's checks touch no count that every I/O thread shares.
  struct State;

 private:
  Gateway();
  void closeConnections();
  void replaceAuth(AuthConfig auth);

  struct Impl;
  std::shared_ptr<State> state_;
  std::string address_;
  std::shared_ptr<Impl> impl_;  // server and proxy; absent when detached
};

}  // namespace wl::tunnels
