// A reverse proxy to one origin (http or https), serving requests that the server layer has read
// the header of. Hop-by-hop headers are removed (RFC 9110 §7.6.1), bodies are relayed as they
// arrive in both directions with no buffering of whole messages, protocol upgrades (WebSocket)
// become a byte pipe after the origin's 101, and connections to the origin are kept alive and
// reused. An https origin's certificate is verified against the system's trust store, with SNI
// and host name verification.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/beast/http/string_body.hpp>

#include "core/result.hpp"
#include "http/origin.hpp"
#include "http/proxy_head.hpp"
#include "http/server.hpp"

namespace wl::http {

struct ProxyOptions {
  // Runs on each outgoing request (see RequestHead).
  std::function<void(RequestHead& out)> rewrite;
  // For the quick lane (see quickLane): runs on each request it would take, in place of the
  // handler's checks and of `rewrite`, with the connection's handler state. False leaves the
  // request to the usual path, untouched.
  std::function<bool(QuickRequest& out, std::shared_ptr<void>& handlerState)> quick;
  // Runs on each final answer of the origin (and on a 101) before it is passed on.
  std::function<void(ResponseHead& res)> modifyResponse;
  // The answer when the origin cannot be reached or fails before its answer has begun.
  std::function<bhttp::response<bhttp::string_body>(const boost::system::error_code& ec)> onError;
  // The answer when the proxy refuses a request itself (a broken request body, no turn with the
  // origin in time), from its status and sentence.
  std::function<bhttp::response<bhttp::string_body>(bhttp::status status, std::string_view message)> onRefusal;

  std::size_t maxIdleConnections = 64;
  Duration idleTimeout = std::chrono::seconds(90);  // an unused kept-alive origin connection is closed
  Duration dialTimeout = std::chrono::seconds(30);  // connect and TLS handshake
  std::size_t responseHeaderLimit = 1 << 20;
  // At most this many requests are with the origin at once (protocol switches leave the count
  // once they are pipes); more wait up to originWait for a turn, then get 503. This bounds the
  // descriptors that slow visitors can hold.
  std::size_t maxOriginConnections = 256;
  Duration originWait = std::chrono::seconds(10);
  // A request body must arrive at this many bytes per second at least, once bodyGrace has passed
  // (0: no minimum), so that a visitor cannot keep a turn by sending a byte now and then.
  std::uint64_t minBodyRate = 0;
  Duration bodyGrace = std::chrono::seconds(30);
};

class ReverseProxy {
 public:
  static Result<std::shared_ptr<ReverseProxy>> create(asio::io_context& io, Origin origin, ProxyOptions options);
  ~ReverseProxy();

  // Passes the exchange's request to the origin and the origin's answer back. The exchange's
  // connection closing (Server::close, closeConnections) ends the origin side too. The proxy
  // must outlive the call: the caller holds it (a server's handler does, as long as its server).
  asio::awaitable<void> serve(Exchange& ex);

  // A quick lane for the server that serves this proxy (Server::start): the plain request
  // without a body (QuickRequest) on a kept-alive connection, to a plain-HTTP origin, passed
  // on through a kept-alive origin connection; the answer goes straight back when it arrives
  // whole with its head, and the rest of the exchange goes the usual way otherwise. Null when
  // the options have no `quick` hook or the origin is https.
  std::shared_ptr<QuickLane> quickLane() const;

  // Closes the kept-alive origin connections; later answers are not kept for reuse.
  void close();
  std::size_t idleConnections() const;
  const Origin& origin() const;

  struct Impl;

 private:
  explicit ReverseProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace wl::http
