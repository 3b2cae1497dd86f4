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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/string_body.hpp>

#include "core/result.hpp"
#include "http/server.hpp"

namespace wl::http {

// Where a proxy sends its requests, from a URL such as "https://localhost:8443/app?x=1".
struct Origin {
  bool tls = false;
  std::string host;       // without the brackets of an IPv6 literal
  unsigned short port = 0;
  std::string authority;  // host and port as written in the URL: the outgoing Host header
  std::string path;       // as written (still percent-encoded), may be empty
  std::string query;      // after '?', without it
};

Result<Origin> parseOrigin(std::string_view url);

// The outgoing request target: the origin's path and the request's path joined with exactly one
// slash between, then the origin's query and the request's query joined by '&' (either alone
// when the other is empty).
// The path is resolved first (removeDotSegments), so that nothing outside the origin's path can
// be asked for.
std::string joinTarget(const Origin& origin, std::string_view requestTarget);

// Dot segments removed from a request path (RFC 3986 §5.2.4), with "." and ".." recognised also
// percent-encoded, and segments separated by '/' as well as '\', %2F and %5C, since origins
// differ in what they decode before splitting. Separators stay as written; the result starts
// with '/'. mayHaveDotSegments is the quick test that lets most paths skip the work.
bool mayHaveDotSegments(std::string_view path);
std::string removeDotSegments(std::string_view path);

// An outgoing request as the rewrite hook sees it: the visitor's request as it was received and
// the changes to make to it. The proxy removes the hop-by-hop fields and sets the target and the
// Host field afterwards. Names given to remove() are kept as views until the request is sent:
// pass literals or views into received().
class RequestHead {
 public:
  const bhttp::request_header<>& received() const { return *in_; }
  // Every received field of that name (any letter case) is left out.
  void remove(std::string_view name) { removed_.push_back(name); }
  void add(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
  }

 private:
  friend class RequestHeadWriter;
  const bhttp::request_header<>* in_ = nullptr;
  std::vector<std::string_view> removed_;
  std::string added_;  // whole "Name: value\r\n" lines
};

// The head of an origin's answer as the response modifier sees it: the fields as they arrived
// (hop-by-hop ones already gone) and the changes to make on the way to the visitor. Its storage
// is kept from one answer to the next, so reading a head allocates nothing once warm.
class ResponseHead {
 public:
  int status() const { return status_; }
  // Whether a received field of that name (in any letter case) has a value for which pred holds.
  bool any(std::string_view name, const std::function<bool(std::string_view)>& pred) const;
  // The first received value of that name, or empty.
  std::string_view value(std::string_view name) const;
  void remove(std::string_view name);
  // remove(name), then add.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);

 private:
  friend class ResponseHeadParser;
  struct Field {
    bhttp::field id;
    std::uint32_t name, nameSize, value, valueSize;  // in text_
    bool removed;
  };
  std::string_view nameOf(const Field& f) const { return {text_.data() + f.name, f.nameSize}; }
  std::string_view valueOf(const Field& f) const { return {text_.data() + f.value, f.valueSize}; }

  std::vector<Field> fields_;
  std::string text_;   // the reason phrase, then the received names and values
  std::string added_;  // whole "Name: value\r\n" lines
  int status_ = 0;
  std::uint32_t reasonSize_ = 0;
};

struct ProxyOptions {
  // Runs on each outgoing request (see RequestHead).
  std::function<void(RequestHead& out)> rewrite;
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
};

class ReverseProxy {
 public:
  static Result<std::shared_ptr<ReverseProxy>> create(asio::io_context& io, Origin origin, ProxyOptions options);
  ~ReverseProxy();

  // Passes the exchange's request to the origin and the origin's answer back. The exchange's
  // connection closing (Server::close, closeConnections) ends the origin side too.
  asio::awaitable<void> serve(Exchange& ex);

  // Closes the kept-alive origin connections; later answers are not kept for reuse.
  void close();
  std::size_t idleConnections() const;
  const Origin& origin() const;

  struct Impl;

 private:
  explicit ReverseProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// How the proxy reads an origin's answer, on bytes already received instead of a connection:
// interim (1xx) answers passed over, the final head with its hop-by-hop fields gone, then the body
// by the answer's framing (chunked ones decoded into pieces of at most `piece` bytes). For tests
// and fuzzing; the relay in serve() uses the same parser.
struct AnswerReading {
  boost::system::error_code ec;  // the parser's error, or need_more when the bytes ran out
  int status = 0;
  std::string head;  // the head as it would go to the visitor
  std::string body;  // the decoded body as far as it was read
  bool chunked = false;
  std::optional<std::uint64_t> length;
  bool complete = false;  // the whole answer was read
};
AnswerReading readAnswer(std::string_view bytes, std::size_t headerLimit, std::size_t piece, bool headRequest = false);

}  // namespace wl::http
