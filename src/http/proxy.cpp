#include "http/proxy.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include "core/text.hpp"

// Asio's TLS layer is compiled in this one translation unit (the rest of Asio is compiled
// separately in wayloft_asio, which does not carry the TLS parts).
#include <boost/asio/ssl/impl/src.hpp>

namespace wl::http {

namespace ssl = asio::ssl;
using error_code = boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Body bytes are copied through a buffer of this size: large enough that a big download costs
// few system calls, allocated once per origin connection and reused while it is kept alive.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// Up to this much of a body's rest is collected before the head goes on (never by waiting).
constexpr std::size_t kCoalesce = 64 * 1024;
// Reads into a connection's own buffer (heads, chunked bodies) ask for this much room.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kMaxFieldSize = 65534;
using SteadyClock = std::chrono::steady_clock;

// One connection to the origin, plain or TLS, usable as an Asio stream either way.
struct Upstream {
  explicit Upstream(asio::any_io_executor ex) : sock(std::move(ex)) { head.reserve(1024); }

  tcp::socket sock;                                // the connection (under TLS when tls is set)
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;  // https origins
  beast::flat_buffer buf;                          // read from the origin and not yet used
  std::string head;                                // scratch for serialised headers
  RequestHead request;                             // the request being sent
  ResponseHead response;                           // the answer being read
  std::unique_ptr<char[]> copy;
  SteadyClock::time_point idleSince;
  bool reused = false;

  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return sock.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls) tls->async_read_some(b, std::move(handler));
          else sock.async_read_some(b, std::move(handler));
        },
        token, b);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls) tls->async_write_some(b, std::move(handler));
          else sock.async_write_some(b, std::move(handler));
        },
        token, b);
  }

  char* copyBuffer() {
    if (!copy) copy = std::make_unique<char[]>(kCopyBuffer);
    return copy.get();
  }

  // The socket for writes without waiting (it is in non-blocking mode); none under TLS.
  tcp::socket* direct() { return tls ? nullptr : &sock; }

  void close() {
    error_code ignored;
    sock.close(ignored);
  }

  // A kept-alive connection is usable only when the origin has neither closed it nor sent
  // anything unasked; one non-blocking peek tells both.
  bool quiet() {
    char c;
    ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// The visitor's side of an exchange as an Asio stream. Without a deadline to keep, it works on the
// socket itself: the timed stream arms a timer around every operation.
struct Downstream {
  Exchange& ex;
  bool timedReads;
  bool timedWrites;

  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return ex.stream().get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (timedReads) ex.stream().async_read_some(b, std::move(handler));
          else ex.stream().socket().async_read_some(b, std::move(handler));
        },
        token, b);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (timedWrites) ex.stream().async_write_some(b, std::move(handler));
          else ex.stream().socket().async_write_some(b, std::move(handler));
        },
        token, b);
  }

  // The socket for writes without waiting, when no write deadline applies. Asio's own
  // operations are unaffected by its non-blocking mode.
  tcp::socket* direct() {
    if (timedWrites) return nullptr;
    auto& s = ex.stream().socket();
    if (!s.non_blocking()) {
      error_code ec;
      s.non_blocking(true, ec);
      if (ec) return nullptr;
    }
    return &s;
  }
};

// Writes all of `buffers`: at once when the socket takes them, which is the usual case (the
// kernel's send buffer has room for a head and a short body), otherwise the rest by waiting. A
// write that completes at once costs no suspension and no completion handler.
template <class Stream, class Buffers>
asio::awaitable<std::tuple<error_code, std::size_t>> writeAll(Stream& s, const Buffers& buffers) {
  const std::size_t total = asio::buffer_size(buffers);
  std::size_t done = 0;
  if (tcp::socket* sock = s.direct()) {
    error_code ec;
    done = sock->write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      done = 0;
    }
    if (ec || done == total) co_return std::tuple{ec, done};
  }
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(done);
  auto [ec, n] = co_await asio::async_write(s, rest, kTuple);
  co_return std::tuple{ec, done + n};
}

// Field names compared as HTTP does (any letter case); most differ in length already.
bool sameName(std::string_view a, std::string_view b) { return a.size() == b.size() && iequals(a, b); }

bool endsWith(std::string_view s, char c) { return !s.empty() && s.back() == c; }
bool startsWith(std::string_view s, char c) { return !s.empty() && s.front() == c; }

bool containsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (iequals(trimView(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool isHopByHop(bhttp::field f) {
  switch (f) {
    case bhttp::field::connection:
    case bhttp::field::keep_alive:
    case bhttp::field::proxy_connection:
    case bhttp::field::proxy_authenticate:
    case bhttp::field::proxy_authorization:
    case bhttp::field::te:
    case bhttp::field::trailer:
    case bhttp::field::transfer_encoding:
    case bhttp::field::upgrade:
      return true;
    default:
      return false;
  }
}

// The Upgrade value of a request that asks for a protocol switch, or empty.
std::string upgradeRequested(const bhttp::request_header<>& h) {
  bool asked = false;
  for (auto it = h.find(bhttp::field::connection); it != h.end() && it->name() == bhttp::field::connection; ++it)
    asked = asked || containsToken(it->value(), "upgrade");
  if (!asked) return {};
  return std::string(h[bhttp::field::upgrade]);
}

void appendNumber(std::string& out, std::uint64_t v, int base = 10) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v, base);
  out.append(digits, r.ptr);
}

// The line that opens a chunk of n bytes (RFC 9112 §7.1).
struct ChunkSize {
  char text[20];
  std::size_t size = 0;
  explicit ChunkSize(std::size_t n) {
    auto r = std::to_chars(text, text + 16, n, 16);
    r.ptr[0] = '\r';
    r.ptr[1] = '\n';
    size = static_cast<std::size_t>(r.ptr + 2 - text);
  }
  asio::const_buffer buffer() const { return {text, size}; }
};
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

bool retryable(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

// The request's length is one field of digits alone, as it can go on unchanged.
bool plainLength(const bhttp::request_header<>& h) {
  auto [it, end] = h.equal_range(bhttp::field::content_length);
  if (it == end || std::next(it) != end) return false;
  std::string_view v = it->value();
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isEof(const error_code& ec) { return ec == asio::error::eof || ec == ssl::error::stream_truncated; }

}  // namespace

// ---- ResponseHead ----

bool ResponseHead::any(std::string_view name, const std::function<bool(std::string_view)>& pred) const {
  for (const auto& f : fields_)
    if (!f.removed && sameName(nameOf(f), name) && pred(valueOf(f))) return true;
  return false;
}

std::string_view ResponseHead::value(std::string_view name) const {
  for (const auto& f : fields_)
    if (!f.removed && sameName(nameOf(f), name)) return valueOf(f);
  return {};
}

void ResponseHead::remove(std::string_view name) {
  for (auto& f : fields_)
    if (sameName(nameOf(f), name)) f.removed = true;
}

void ResponseHead::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void ResponseHead::add(std::string_view name, std::string_view value) {
  added_.append(name).append(": ").append(value).append("\r\n");
}

// Reads an origin's answer: the head into a ResponseHead and the body of a chunked answer into
// the caller's buffer. Beast hands over the start line and each field as soon as it is complete,
// as views that do not outlive the call (a folded value lives in a scratch buffer), so the head
// keeps copies.
class ResponseHeadParser : public bhttp::basic_parser<false> {
 public:
  explicit ResponseHeadParser(ResponseHead& head) : head_(head) {
    head_.fields_.clear();
    head_.text_.clear();
    head_.added_.clear();
    head_.status_ = 0;
    head_.reasonSize_ = 0;
  }

  // Where the body's next bytes go; produced() tells how many have arrived there.
  void output(char* p, std::size_t n) {
    out_ = p;
    room_ = n;
    produced_ = 0;
  }
  std::size_t produced() const { return produced_; }

  // Hop-by-hop fields (RFC 9110 §7.6.1): the fixed set and every field named in Connection.
  static void stripHopByHop(ResponseHead& h) {
    for (const auto& f : h.fields_) {
      if (f.id != bhttp::field::connection) continue;
      std::string_view list = h.valueOf(f);
      while (!list.empty()) {
        auto comma = list.find(',');
        auto name = trimView(list.substr(0, comma));
        if (!name.empty() && !iequals(name, "close")) h.remove(name);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    for (auto& f : h.fields_)
      if (isHopByHop(f.id)) f.removed = true;
  }

  static void appendHead(std::string& out, const ResponseHead& h) {
    out.append("HTTP/1.1 ");
    appendNumber(out, static_cast<std::uint64_t>(h.status_));
    out.push_back(' ');
    std::string_view reason(h.text_.data(), h.reasonSize_);
    if (reason.empty()) reason = bhttp::obsolete_reason(static_cast<bhttp::status>(h.status_));
    out.append(reason);
    out.append("\r\n");
    // Each received field is kept as its whole line; runs of kept fields go out in one piece.
    std::size_t run = 0, runEnd = 0;
    for (const auto& f : h.fields_) {
      if (f.removed) continue;
      std::size_t lineEnd = f.value + f.valueSize + 2;
      if (f.name != runEnd) {
        out.append(h.text_, run, runEnd - run);
        run = f.name;
      }
      runEnd = lineEnd;
    }
    out.append(h.text_, run, runEnd - run);
    out.append(h.added_);
    out.append("\r\n");
  }

 private:
  using sv = beast::string_view;
  void on_request_impl(bhttp::verb, sv, sv, int, error_code&) override {}
  void on_response_impl(int code, sv reason, int, error_code& ec) override {
    // Three digits, but below 100 no status exists (RFC 9110 §15): passed on, it would be a
    // status line that the visitor cannot read.
    if (code < 100) ec = bhttp::error::bad_status;
    head_.status_ = code;
    head_.text_.assign(reason.data(), reason.size());
    head_.reasonSize_ = static_cast<std::uint32_t>(reason.size());
  }
  void on_field_impl(bhttp::field id, sv name, sv value, error_code& ec) override {
    // Fields past what an HTTP message of this program can hold anywhere (Beast's field store
    // takes up to 65,533 bytes) make the answer unusable.
    if (name.size() >= kMaxFieldSize || value.size() >= kMaxFieldSize) {
      ec = bhttp::error::header_limit;
      return;
    }
    // Kept as the whole line to pass on, "Name: value\r\n"; within the header limit, so the
    // offsets fit.
    auto at = static_cast<std::uint32_t>(head_.text_.size());
    auto& t = head_.text_;
    t.append(name.data(), name.size()).append(": ", 2).append(value.data(), value.size()).append("\r\n", 2);
    auto nameSize = static_cast<std::uint32_t>(name.size());
    head_.fields_.push_back({id, at, nameSize, at + nameSize + 2, static_cast<std::uint32_t>(value.size()), false});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(sv body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(std::string_view body, error_code& ec) {
    if (room_ == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    std::size_t n = std::min(room_, body.size());
    std::memcpy(out_ + produced_, body.data(), n);
    produced_ += n;
    room_ -= n;
    return n;
  }

  ResponseHead& head_;
  char* out_ = nullptr;
  std::size_t room_ = 0;
  std::size_t produced_ = 0;
};

// ---- Origin ----

Result<Origin> parseOrigin(std::string_view url) {
  auto bad = [] { return fail("The target address is not a valid http or https URL"); };
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return bad();
  Origin o;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad();
  auto scheme = url.substr(0, sep);
  if (iequals(scheme, "https")) o.tls = true;
  else if (!iequals(scheme, "http")) return bad();
  auto rest = url.substr(sep + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials in the target would go nowhere; refuse them rather than drop them silently.
  if (authority.find('@') != std::string_view::npos) return bad();
  std::string_view host, port;
  if (startsWith(authority, '[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return bad();
    if (!after.empty()) port = after.substr(1);
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad();
  o.port = o.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned v = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), v);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || v < 1 || v > 65535) return bad();
    o.port = static_cast<unsigned short>(v);
  }
  o.host = std::string(host);
  o.authority = std::string(authority);
  auto tail = rest.substr(authority.size());
  tail = tail.substr(0, tail.find('#'));
  auto q = tail.find('?');
  o.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) o.query = std::string(tail.substr(q + 1));
  return o;
}

namespace {

// The separator at the start of `p` (a slash, a backslash or either percent-encoded) and its
// length, or 0. Origins differ in which of them they split paths at, so all of them count.
std::size_t separatorAt(std::string_view p) {
  if (p.empty()) return 0;
  if (p[0] == '/' || p[0] == '\\') return 1;
  if (p.size() >= 3 && p[0] == '%' && (p[1] == '2' || p[1] == '5')) {
    char c = static_cast<char>(p[2] | 0x20);
    if ((p[1] == '2' && c == 'f') || (p[1] == '5' && c == 'c')) return 3;
  }
  return 0;
}

// "." or "..", also percent-encoded (%2e in any letter case): 1 or 2 dots, otherwise 0.
int dotsOf(std::string_view segment) {
  int dots = 0;
  while (!segment.empty()) {
    if (segment[0] == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' && (segment[2] | 0x20) == 'e') {
      segment.remove_prefix(3);
    } else {
      return 0;
    }
    if (++dots > 2) return 0;
  }
  return dots;
}

}  // namespace

bool mayHaveDotSegments(std::string_view path) {
  // A dot segment needs a '.' or a '%'; a backslash is a separator for some origins.
  return path.find_first_of(".%\\") != std::string_view::npos;
}

std::string removeDotSegments(std::string_view path) {
  // RFC 3986 §5.2.4 over segments that start at any separator; each kept segment keeps its own
  // separator as written, so an encoded slash stays encoded.
  struct Segment {
    std::size_t start, size;  // in path, separator included
  };
  std::vector<Segment> kept;
  bool trailing = false;  // the path ends with a dot segment: it resolves to a directory
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t sep = separatorAt(path.substr(i));
    std::size_t end = i + sep;
    while (end < path.size() && separatorAt(path.substr(end)) == 0) ++end;
    std::string_view name = path.substr(i + sep, end - i - sep);
    int dots = dotsOf(name);
    if (dots == 0) {
      kept.push_back({i, end - i});
      trailing = false;
    } else {
      if (dots == 2 && !kept.empty()) kept.pop_back();
      trailing = true;
    }
    i = end;
  }
  std::string out;
  out.reserve(path.size());
  for (const auto& s : kept) out.append(path.substr(s.start, s.size));
  if (trailing || out.empty()) out.push_back('/');
  if (out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

void appendTarget(std::string& out, const Origin& origin, std::string_view target) {
  // Absolute form (RFC 9112 §3.2.2): only its path and query count.
  auto scheme = target.find("://");
  if (scheme != std::string_view::npos && target.find_first_of("/?") > scheme) {
    auto rest = target.substr(scheme + 3);
    auto start = rest.find_first_of("/?");
    target = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  }
  auto q = target.find('?');
  auto path = target.substr(0, q);
  auto query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  std::string resolved;
  if (mayHaveDotSegments(path)) {
    resolved = removeDotSegments(path);
    path = resolved;
  }

  out.append(origin.path);
  bool slashA = endsWith(origin.path, '/'), slashB = startsWith(path, '/');
  if (slashA && slashB) out.append(path.substr(1));
  else if (!slashA && !slashB) out.append("/").append(path);
  else out.append(path);
  if (!origin.query.empty() || !query.empty()) {
    out.push_back('?');
    out.append(origin.query);
    if (!origin.query.empty() && !query.empty()) out.push_back('&');
    out.append(query);
  }
}

std::string joinTarget(const Origin& origin, std::string_view target) {
  std::string out;
  appendTarget(out, origin, target);
  return out;
}

// ---- RequestHead ----

void RequestHead::add(std::string_view name, std::string_view value) {
  added_.append(name).append(": ").append(value).append("\r\n");
}

// Starts the edits of a request and writes the request out with them.
class RequestHeadWriter {
 public:
  static void reset(RequestHead& h, const bhttp::request_header<>& in) {
    h.in_ = &in;
    h.removed_.clear();
    h.added_.clear();
  }

  // Fields named in Connection are hop-by-hop as well (RFC 9110 §7.6.1); the fixed set is left
  // out when writing.
  static void removeConnectionNamed(RequestHead& h) {
    const auto& in = *h.in_;
    for (auto it = in.find(bhttp::field::connection); it != in.end() && it->name() == bhttp::field::connection; ++it) {
      std::string_view list = it->value();
      while (!list.empty()) {
        auto comma = list.find(',');
        auto name = trimView(list.substr(0, comma));
        if (!name.empty() && !iequals(name, "close")) h.remove(name);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }

  static bool removed(const RequestHead& h, std::string_view name) {
    for (auto r : h.removed_)
      if (sameName(r, name)) return true;
    return false;
  }

  // The request line with the origin's target, the origin's Host, the received fields that
  // remain, then the added ones.
  static void append(std::string& out, const RequestHead& h, const Origin& origin) {
    const auto& in = *h.in_;
    out.append(in.method_string());
    out.push_back(' ');
    appendTarget(out, origin, in.target());
    out.append(" HTTP/1.1\r\nHost: ");
    out.append(origin.authority);
    out.append("\r\n");
    for (const auto& f : in) {
      if (f.name() == bhttp::field::host || isHopByHop(f.name()) || removed(h, f.name_string())) continue;
      out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
    }
    out.append(h.added_);
    out.append("\r\n");
  }
};

// ---- ReverseProxy ----

// How sending a request's body to the origin ended.
struct Uploaded {
  enum Outcome {
    done,
    visitorFailed,   // the visitor went away or stopped sending
    badBody,         // the visitor's chunked framing is broken
    originFailed,    // a write to the origin failed (it may have answered and closed)
    originAnswered,  // the origin sent something before it had the whole body
  };
  Outcome outcome = done;
  error_code ec;
};

struct ReverseProxy::Impl {
  asio::io_context& io;
  Origin origin;
  ProxyOptions opts;
  std::optional<tcp::endpoint> literal;  // the origin's host when it is an IP address
  std::unique_ptr<ssl::context> tlsContext;

  // A request waiting for its turn with the origin; granted under mu.
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  mutable std::mutex mu;
  std::deque<std::unique_ptr<Upstream>> idle;  // oldest first
  std::size_t inUse = 0;                       // requests holding a turn (see acquire)
  std::deque<std::shared_ptr<Waiter>> waiters; // oldest first
  bool closed = false;

  Impl(asio::io_context& i, Origin o, ProxyOptions p) : io(i), origin(std::move(o)), opts(std::move(p)) {}

  std::unique_ptr<Upstream> takeIdle();
  void putIdle(std::unique_ptr<Upstream> u);
  asio::awaitable<bool> acquire();
  void release();
  asio::awaitable<Uploaded> upload(Exchange& ex, Downstream& down, Upstream& u, std::uint64_t bodyLeft, bool chunked);
  static asio::awaitable<void> originSpeaks(Upstream& u);
  asio::awaitable<void> refuse(Exchange& ex, bhttp::status status, std::string_view message);
  asio::awaitable<std::unique_ptr<Upstream>> dial(error_code& ec);
  asio::awaitable<error_code> connect(Upstream& u);
  asio::awaitable<void> serve(Exchange& ex);
  asio::awaitable<void> fail(Exchange& ex, const error_code& ec);
  asio::awaitable<void> splice(Exchange& ex, Downstream& down, Upstream& u);
  static asio::awaitable<error_code> readHead(Upstream& u, ResponseHeadParser& p);
};

std::unique_ptr<Upstream> ReverseProxy::Impl::takeIdle() {
  std::lock_guard lock(mu);
  auto now = SteadyClock::now();
  while (!idle.empty()) {
    auto u = std::move(idle.back());
    idle.pop_back();
    if (now - u->idleSince >= opts.idleTimeout) {
      // Everything older has expired as well.
      u->close();
      for (auto& old : idle) old->close();
      idle.clear();
      break;
    }
    // Checked every time: bytes waiting there were sent before this request, past the end of the
    // last answer, and must not be taken for the answer to this one.
    if (u->quiet()) {
      u->reused = true;
      return u;
    }
    u->close();
  }
  return nullptr;
}

void ReverseProxy::Impl::putIdle(std::unique_ptr<Upstream> u) {
  std::lock_guard lock(mu);
  if (closed || opts.maxIdleConnections == 0) {
    u->close();
    return;
  }
  auto now = SteadyClock::now();
  while (!idle.empty() && (idle.size() >= opts.maxIdleConnections || now - idle.front()->idleSince >= opts.idleTimeout)) {
    idle.front()->close();
    idle.pop_front();
  }
  u->idleSince = now;
  idle.push_back(std::move(u));
}

asio::awaitable<error_code> ReverseProxy::Impl::connect(Upstream& u) {
  error_code ec;
  if (literal) {
    std::tie(ec) = co_await u.sock.async_connect(*literal, kTuple);
  } else {
    tcp::resolver resolver(io);
    auto [rec, endpoints] = co_await resolver.async_resolve(origin.host, std::to_string(origin.port), kTuple);
    if (rec) co_return rec;
    std::tie(ec, std::ignore) = co_await asio::async_connect(u.sock, endpoints, kTuple);
  }
  if (ec) co_return ec;
  u.sock.set_option(tcp::no_delay(true), ec);
  // Reads without waiting are possible too (see takeRest); Asio's own operations are unaffected.
  if (!ec) u.sock.non_blocking(true, ec);
  if (!tlsContext) co_return error_code{};
  u.tls = std::make_unique<ssl::stream<tcp::socket&>>(u.sock, *tlsContext);
  // SNI carries host names only, never address literals (RFC 6066 §3).
  if (!literal) SSL_set_tlsext_host_name(u.tls->native_handle(), origin.host.c_str());
  u.tls->set_verify_mode(ssl::verify_peer);
  u.tls->set_verify_callback(ssl::host_name_verification(origin.host));
  std::tie(ec) = co_await u.tls->async_handshake(ssl::stream_base::client, kTuple);
  co_return ec;
}

asio::awaitable<std::unique_ptr<Upstream>> ReverseProxy::Impl::dial(error_code& ec) {
  using namespace asio::experimental::awaitable_operators;
  auto u = std::make_unique<Upstream>(io.get_executor());
  asio::steady_timer timer(co_await asio::this_coro::executor, opts.dialTimeout);
  auto result = co_await (connect(*u) || timer.async_wait(kTuple));
  ec = result.index() == 0 ? std::get<0>(result) : make_error_code(asio::error::timed_out);
  if (ec) {
    u->close();
    co_return nullptr;
  }
  co_return u;
}

// A turn with the origin: at most maxOriginConnections requests hold one, so slow visitors cannot
// take every descriptor; the others wait in order of arrival, up to originWait.
asio::awaitable<bool> ReverseProxy::Impl::acquire() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu);
    if (inUse < opts.maxOriginConnections) {
      ++inUse;
      co_return true;
    }
    w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    w->timer.expires_after(opts.originWait);
    waiters.push_back(w);
  }
  co_await w->timer.async_wait(kTuple);
  std::lock_guard lock(mu);
  if (w->granted) co_return true;
  waiters.erase(std::find(waiters.begin(), waiters.end(), w));
  co_return false;
}

void ReverseProxy::Impl::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu);
    if (waiters.empty()) {
      --inUse;
      return;
    }
    // The turn passes on directly, so a newcomer cannot overtake those already waiting.
    next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
  }
  // The timer belongs to the waiter's strand.
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

// Completes when the origin has sent something (or closed) on a connection that is sending a
// request body.
asio::awaitable<void> ReverseProxy::Impl::originSpeaks(Upstream& u) {
  co_await u.sock.async_wait(tcp::socket::wait_read, kTuple);
}

// Relays the rest of the request's body to the origin: by its length, or decoded and encoded
// again when chunked, so that the framing the origin sees is ours.
asio::awaitable<Uploaded> ReverseProxy::Impl::upload(Exchange& ex, Downstream& down, Upstream& u,
                                                      std::uint64_t bodyLeft, bool chunked) {
  char* buf = u.copyBuffer();
  if (!chunked) {
    while (bodyLeft > 0) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft, kCopyBuffer));
      auto [rec, n] = co_await down.async_read_some(asio::buffer(buf, want), kTuple);
      if (rec) co_return Uploaded{Uploaded::visitorFailed, rec};
      auto [wec, m] = co_await writeAll(u, asio::buffer(buf, n));
      (void)m;
      if (wec) co_return Uploaded{Uploaded::originFailed, wec};
      bodyLeft -= n;
    }
    co_return Uploaded{};
  }
  bhttp::request_parser<bhttp::buffer_body> bp(std::move(ex.parser()));
  bp.body_limit(boost::none);
  while (!bp.is_done()) {
    bp.get().body().data = buf;
    bp.get().body().size = kCopyBuffer;
    auto [rec, n] = co_await bhttp::async_read_some(down, ex.buffer(), bp, kTuple);
    (void)n;
    if (rec && rec != bhttp::error::need_buffer) {
      bool framing = rec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                     rec != bhttp::error::end_of_stream && rec != bhttp::error::partial_message;
      co_return Uploaded{framing ? Uploaded::badBody : Uploaded::visitorFailed, rec};
    }
    std::size_t got = kCopyBuffer - bp.get().body().size;
    error_code wec;
    if (got > 0) {
      ChunkSize line(got);
      std::array<asio::const_buffer, 3> chunk{line.buffer(), asio::buffer(buf, got), asio::buffer(kCrlf)};
      std::tie(wec, std::ignore) = co_await writeAll(u, chunk);
    }
    if (!wec && bp.is_done()) std::tie(wec, std::ignore) = co_await writeAll(u, asio::buffer(kLastChunk));
    if (wec) co_return Uploaded{Uploaded::originFailed, wec};
  }
  co_return Uploaded{};
}

asio::awaitable<void> ReverseProxy::Impl::refuse(Exchange& ex, bhttp::status status, std::string_view message) {
  bhttp::response<bhttp::string_body> res;
  if (opts.onRefusal) {
    res = opts.onRefusal(status, message);
  } else {
    res.result(status);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body().assign(message).push_back('\n');
  }
  res.version(11);
  res.prepare_payload();
  ex.closeAfter();
  ex.armWriteTimeout();
  co_await ex.write(res);
}

// Reads until the parser has a whole head; end_of_stream when the origin closed before a byte.
asio::awaitable<error_code> ReverseProxy::Impl::readHead(Upstream& u, ResponseHeadParser& p) {
  for (;;) {
    if (u.buf.size() > 0) {
      error_code ec;
      u.buf.consume(p.put(u.buf.data(), ec));
      if (p.is_header_done()) co_return error_code{};
      if (ec && ec != bhttp::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await u.async_read_some(u.buf.prepare(kReadSize), kTuple);
    if (ec) {
      if (!isEof(ec)) co_return ec;
      co_return make_error_code(u.buf.size() > 0 ? bhttp::error::partial_message : bhttp::error::end_of_stream);
    }
    u.buf.commit(n);
  }
}

asio::awaitable<void> ReverseProxy::Impl::fail(Exchange& ex, const error_code& ec) {
  bhttp::response<bhttp::string_body> res;
  if (opts.onError) {
    res = opts.onError(ec);
  } else {
    res.result(bhttp::status::bad_gateway);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Bad gateway\n";
  }
  res.version(11);
  res.prepare_payload();
  ex.armWriteTimeout();
  co_await ex.write(res);
}

// After a 101 the connection carries another protocol: bytes are copied both ways until each
// side has finished. An end of stream is passed on as a half close; any failure ends both.
asio::awaitable<void> ReverseProxy::Impl::splice(Exchange& ex, Downstream& down, Upstream& u) {
  using namespace asio::experimental::awaitable_operators;
  // No deadlines on the pipe: it lasts as long as its two ends want.
  ex.stream().expires_never();
  down.timedReads = down.timedWrites = false;
  auto& socket = ex.stream().socket();
  auto closeBoth = [&] {
    error_code ignored;
    socket.close(ignored);
    u.close();
  };
  if (ex.buffer().size() > 0) {
    auto [ec, n] = co_await writeAll(u, ex.buffer().data());
    if (ec) {
      closeBoth();
      co_return;
    }
    ex.buffer().consume(n);
  }
  auto pump = [&](auto& from, auto& to, char* buf, auto onEof) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf, kCopyBuffer), kTuple);
      if (n > 0) {
        auto [wec, m] = co_await writeAll(to, asio::buffer(buf, n));
        (void)m;
        if (wec) {
          closeBoth();
          co_return;
        }
      }
      if (ec) {
        if (isEof(ec)) onEof();
        else closeBoth();
        co_return;
      }
    }
  };
  auto second = std::make_unique<char[]>(kCopyBuffer);
  auto visitorDone = [&] {
    error_code ignored;
    // TLS has no half close of its own; the protocol on top ends the session there.
    if (!u.tls) u.sock.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto originDone = [&] {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  };
  co_await (pump(down, u, second.get(), visitorDone) && pump(u, down, u.copyBuffer(), originDone));
}

asio::awaitable<void> ReverseProxy::Impl::serve(Exchange& ex) {
  auto& req = ex.parser().get();
  const bool chunkedBody = ex.parser().chunked();
  const auto contentLength = ex.parser().content_length();
  const bool hasBody = !ex.parser().is_done();
  const bool isHead = req.method() == bhttp::verb::head;
  const bool visitor11 = req.version() >= 11;
  const std::string upgrade = upgradeRequested(req);
  // Expect: 100-continue is answered here, as the server of the visitor's connection, before the
  // body is read (RFC 9110 §10.1.1); the origin gets the body without waiting.
  const bool expectContinue = hasBody && visitor11 && iequals(req[bhttp::field::expect], "100-continue");
  Downstream down{ex, ex.limits().readTimeout.count() > 0, ex.limits().writeTimeout.count() > 0};

  if (!co_await acquire())
    co_return co_await refuse(ex, bhttp::status::service_unavailable, "Local application busy. Try again in a moment.");
  struct Turn {
    Impl* impl;
    ~Turn() {
      if (impl) impl->release();
    }
  } turn{this};

  error_code ec;
  std::unique_ptr<Upstream> u = takeIdle();
  if (!u) {
    u = co_await dial(ec);
    if (!u) co_return co_await fail(ex, ec);
  }
  // The visitor's connection closing (settings change, tunnel stop) ends the origin side too.
  Upstream* current = u.get();
  ex.onShutdown([&current] {
    if (current) current->close();
  });
  struct HookGuard {
    Exchange& ex;
    ~HookGuard() { ex.onShutdown(nullptr); }
  } guard{ex};

  // The outgoing head, written from the received one with the edits: no field is copied into a
  // container of its own on the way.
  RequestHead& outgoing = u->request;
  RequestHeadWriter::reset(outgoing, req);
  RequestHeadWriter::removeConnectionNamed(outgoing);
  if (expectContinue) outgoing.remove("Expect");
  if (opts.rewrite) opts.rewrite(outgoing);
  if (!upgrade.empty()) {
    outgoing.add("Connection", "Upgrade");
    outgoing.add("Upgrade", upgrade);
  }
  if (chunkedBody) {
    // The framing is ours from here: a length beside chunked coding must never reach the origin
    // (RFC 9112 §6.3), which might read the body by it.
    outgoing.remove("Content-Length");
    outgoing.add("Transfer-Encoding", "chunked");
  } else if (contentLength && (RequestHeadWriter::removed(outgoing, "Content-Length") || !plainLength(req))) {
    // Repeated lengths that agree (RFC 9110 §8.6) go on as one.
    outgoing.remove("Content-Length");
    outgoing.add("Content-Length", std::to_string(*contentLength));
  }
  u->head.clear();
  RequestHeadWriter::append(u->head, outgoing, origin);

  // ---- request ----
  std::uint64_t bodyLeft = hasBody && !chunkedBody && contentLength ? *contentLength : 0;
  bool bodyFailed = false;  // the visitor's side failed while its body was read
  for (;;) {
    std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft, ex.buffer().size()));
    std::array<asio::const_buffer, 2> bufs{asio::buffer(u->head), asio::buffer(ex.buffer().data().data(), first)};
    auto [wec, n] = co_await writeAll(*u, bufs);
    (void)n;
    if (wec && u->reused && !hasBody && retryable(wec)) {
      // A kept-alive connection that the origin closed meanwhile: once more on a fresh one.
      std::string head = std::move(u->head);
      current = nullptr;
      u->close();
      u = co_await dial(ec);
      if (!u) co_return co_await fail(ex, ec);
      current = u.get();
      u->head = std::move(head);
      continue;
    }
    if (wec) co_return co_await fail(ex, wec);
    ex.buffer().consume(first);
    bodyLeft -= first;
    break;
  }
  if (expectContinue) {
    auto [cec, n] = co_await writeAll(down, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
    (void)n;
    if (cec) bodyFailed = true;
  }
  // Set when the origin answers before it has the whole body (413, 401 ...): that answer goes to
  // the visitor, whose connection then closes, as the rest of its body is never read.
  bool earlyAnswer = false;
  error_code uploadError;
  if (hasBody && !bodyFailed && (chunkedBody || bodyLeft > 0)) {
    Uploaded up;
    if (!u->tls) {
      // Over TLS the origin may send records of its own (session tickets) at any time, so only
      // a failed write tells there.
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (upload(ex, down, *u, bodyLeft, chunkedBody) || originSpeaks(*u));
      up = r.index() == 0 ? std::get<0>(r) : Uploaded{Uploaded::originAnswered, {}};
    } else {
      up = co_await upload(ex, down, *u, bodyLeft, chunkedBody);
    }
    switch (up.outcome) {
      case Uploaded::done:
        break;
      case Uploaded::visitorFailed:
        bodyFailed = true;
        break;
      case Uploaded::badBody: {
        // Nothing of an answer has gone out: the visitor learns what was wrong.
        u->close();
        co_return co_await refuse(ex, bhttp::status::bad_request, "The request body is not valid chunked coding");
      }
      case Uploaded::originFailed:
      case Uploaded::originAnswered:
        earlyAnswer = true;
        uploadError = up.ec;
        break;
    }
  }
  if (bodyFailed) {
    // The visitor went away or broke its framing: nothing can be answered.
    u->close();
    ex.markResponded();
    ex.closeAfter();
    co_return;
  }
  if (earlyAnswer) ex.closeAfter();
  else ex.markBodyRead();

  // ---- response ----
  for (;;) {
    ResponseHeadParser rp(u->response);
    rp.header_limit(static_cast<std::uint32_t>(opts.responseHeaderLimit));
    rp.body_limit(boost::none);
    if (isHead) rp.skip(true);
    error_code rec = co_await readHead(*u, rp);
    // A kept-alive connection that the origin closed meanwhile, or one that holds bytes its last
    // answer sent past its end (no answer to this request either): once more on a fresh one.
    const bool garbled = rec && rec.category() == bhttp::make_error_code(bhttp::error::bad_version).category();
    if (rec && u->reused && !hasBody && (garbled || (retryable(rec) && u->buf.size() == 0))) {
      std::string head = std::move(u->head);
      current = nullptr;
      u->close();
      u = co_await dial(ec);
      if (!u) co_return co_await fail(ex, ec);
      current = u.get();
      auto [wec, m] = co_await writeAll(*u, asio::buffer(head));
      (void)m;
      if (wec) co_return co_await fail(ex, wec);
      u->head = std::move(head);
      continue;
    }
    if (rec) {
      u->close();
      // An answer the origin broke may have left the visitor's side in any state as well.
      if (garbled && rec != bhttp::error::end_of_stream) ex.closeAfter();
      co_return co_await fail(ex, earlyAnswer && uploadError ? uploadError : rec);
    }
    ResponseHead& res = u->response;
    const int status = res.status();

    if (status == 101) {
      // A switch nobody asked for, or to another protocol than asked, cannot be passed on.
      std::string_view protocol = res.value("Upgrade");
      if (upgrade.empty() || !iequals(protocol, upgrade)) {
        u->close();
        co_return co_await fail(ex, make_error_code(bhttp::error::bad_status));
      }
      ResponseHeadParser::stripHopByHop(res);
      res.add("Connection", "Upgrade");
      res.add("Upgrade", protocol);
      if (opts.modifyResponse) opts.modifyResponse(res);
      u->head.clear();
      ResponseHeadParser::appendHead(u->head, res);
      std::array<asio::const_buffer, 2> bufs{asio::buffer(u->head), u->buf.data()};
      auto [wec, m] = co_await writeAll(down, bufs);
      (void)m;
      ex.markResponded();
      ex.closeAfter();
      if (!wec) {
        u->buf.consume(u->buf.size());
        // A pipe lasts as long as its visitor wants, like the visitor's own connection: it does
        // not keep a turn from the requests behind it.
        std::exchange(turn.impl, nullptr)->release();
        co_await splice(ex, down, *u);
      }
      u->close();
      co_return;
    }
    if (status >= 100 && status < 200) {
      // Interim answers pass on to visitors that understand them; 100 was answered here already.
      if (status != 100 && visitor11) {
        ResponseHeadParser::stripHopByHop(res);
        u->head.clear();
        ResponseHeadParser::appendHead(u->head, res);
        auto [wec, m] = co_await writeAll(down, asio::buffer(u->head));
        (void)m;
        if (wec) {
          u->close();
          ex.markResponded();
          ex.closeAfter();
          co_return;
        }
      }
      continue;
    }

    // ---- final answer ----
    const bool bodyless = rp.is_done();
    const bool upChunked = rp.chunked();
    const auto upLength = rp.content_length();
    const bool untilClose = !bodyless && !upChunked && !upLength;
    // After an early answer the origin has a body it did not read, or only part of one.
    bool originKeepAlive = rp.keep_alive() && !untilClose && !earlyAnswer;
    bool keepAlive = ex.keepAlive();
    bool chunkOut = false;

    ResponseHeadParser::stripHopByHop(res);
    if (!bodyless) {
      if (upLength) {
        // Gone only if Connection named it; the length is what the body is relayed by.
        if (res.value("Content-Length").empty()) {
          char digits[24];
          auto r = std::to_chars(digits, digits + sizeof digits, *upLength);
          res.add("Content-Length", std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
        }
      } else if (visitor11) {
        res.add("Transfer-Encoding", "chunked");
        chunkOut = true;
      } else {
        keepAlive = false;  // an HTTP/1.0 visitor learns the end from the connection's close
      }
    }
    if (opts.modifyResponse) opts.modifyResponse(res);
    if (visitor11 && !keepAlive) res.set("Connection", "close");
    if (!visitor11 && keepAlive) res.set("Connection", "keep-alive");
    u->head.clear();
    ResponseHeadParser::appendHead(u->head, res);
    ex.markResponded();
    if (!keepAlive) ex.closeAfter();
    if (down.timedWrites) ex.armWriteTimeout();
    bool ok = true;

    // Origins often write the head and a short body in separate segments, and the head alone may
    // have been read. What has arrived of the rest since is taken along without waiting, so that
    // such an answer goes on in one write rather than two.
    if (!bodyless && upLength && !u->tls && *upLength > u->buf.size() && *upLength - u->buf.size() <= kCoalesce) {
      auto want = static_cast<std::size_t>(*upLength - u->buf.size());
      error_code rec2;
      std::size_t got = u->sock.read_some(u->buf.prepare(want), rec2);
      u->buf.commit(rec2 ? 0 : got);
    }
    // With the whole answer in hand, the origin connection goes back to the pool before the
    // visitor has the answer, so that the visitor's next request finds it there.
    const bool complete = bodyless || (upLength && *upLength == u->buf.size());
    if (complete) {
      const std::size_t body = bodyless ? 0 : u->buf.size();
      std::array<asio::const_buffer, 2> answer{asio::buffer(u->head), asio::buffer(u->buf.data().data(), body)};
      // Most often the socket takes the whole answer at once; what it leaves is copied out,
      // since once back in the pool the connection and its buffers are another's.
      std::size_t sent = 0;
      error_code wec;
      if (tcp::socket* sock = down.direct()) {
        sent = sock->write_some(answer, wec);
        if (wec == asio::error::would_block || wec == asio::error::try_again) {
          wec = {};
          sent = 0;
        }
      }
      std::string rest;
      if (!wec && sent < asio::buffer_size(answer)) {
        beast::buffers_suffix<decltype(answer)> tail(answer);
        tail.consume(sent);
        rest.resize(asio::buffer_size(tail));
        asio::buffer_copy(asio::buffer(rest), tail);
      }
      u->buf.consume(body);
      ex.onShutdown(nullptr);
      current = nullptr;
      if (originKeepAlive && u->buf.size() == 0 && u->sock.is_open()) putIdle(std::move(u));
      else u->close();
      if (!wec && !rest.empty()) std::tie(wec, std::ignore) = co_await writeAll(down, asio::buffer(rest));
      if (wec) ex.closeAfter();
      co_return;
    }
    char* buf = u->copyBuffer();
    bool begun = false;  // some of the answer has gone to the visitor
    if (upLength) {
      begun = true;
      // Known length: the bytes are copied as they come, with no parsing.
      std::uint64_t left = *upLength;
      std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(left, u->buf.size()));
      std::array<asio::const_buffer, 2> bufs{asio::buffer(u->head), asio::buffer(u->buf.data().data(), first)};
      auto [wec, m] = co_await writeAll(down, bufs);
      (void)m;
      ok = !wec;
      u->buf.consume(first);
      left -= first;
      while (ok && left > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBuffer));
        auto [rec2, got] = co_await u->async_read_some(asio::buffer(buf, want), kTuple);
        if (got > 0) {
          auto [wec2, m2] = co_await writeAll(down, asio::buffer(buf, got));
          (void)m2;
          ok = !wec2;
          left -= got;
        }
        if (rec2) ok = false;
      }
    } else {
      // Chunked or ended by the close: each piece goes on as soon as it has arrived, which is
      // what event streams rely on.
      bool& headSent = begun;
      if (u->buf.size() == 0) {
        // Nothing of the body yet: the head goes on at once (an event stream opens with it).
        auto [wec, m] = co_await writeAll(down, asio::buffer(u->head));
        (void)m;
        ok = !wec;
        headSent = true;
      }
      bool done = false;
      while (ok && !done) {
        std::size_t got = 0;
        if (upChunked) {
          // Decoded here and encoded again below, so that the framing is ours.
          // Eager: one call parses on through chunk heads and bodies while there is input.
          rp.eager(true);
          rp.output(buf, kCopyBuffer);
          for (;;) {
            error_code pec = bhttp::error::need_more;
            std::size_t used = 0;
            if (u->buf.size() > 0) {
              used = rp.put(u->buf.data(), pec);
              u->buf.consume(used);
            }
            if (rp.is_done() || rp.produced() > 0) break;
            if (pec && pec != bhttp::error::need_more) {
              ok = false;
              break;
            }
            if (used > 0 && !pec) continue;  // a chunk's head and no data yet: parse on
            auto [rec2, n2] = co_await u->async_read_some(u->buf.prepare(kReadSize), kTuple);
            if (rec2) {
              ok = false;  // the origin ended before the last chunk
              break;
            }
            u->buf.commit(n2);
          }
          got = rp.produced();
          done = rp.is_done();
        } else if (u->buf.size() > 0) {
          got = asio::buffer_copy(asio::buffer(buf, kCopyBuffer), u->buf.data());
          u->buf.consume(got);
        } else {
          auto [rec2, n2] = co_await u->async_read_some(asio::buffer(buf, kCopyBuffer), kTuple);
          got = n2;
          if (rec2) {
            if (isEof(rec2)) done = true;
            else ok = false;
          }
        }
        if (!ok) break;
        ChunkSize line(got);
        std::array<asio::const_buffer, 5> out{};
        std::size_t k = 0;
        if (!headSent) out[k++] = asio::buffer(u->head);
        if (got > 0) {
          if (chunkOut) out[k++] = line.buffer();
          out[k++] = asio::buffer(buf, got);
          if (chunkOut) out[k++] = asio::buffer(kCrlf);
        }
        if (done && chunkOut) out[k++] = asio::buffer(kLastChunk);
        if (k == 0) continue;
        auto [wec, m] = co_await writeAll(down, std::span(out.data(), k));
        (void)m;
        headSent = true;
        if (wec) ok = false;
      }
    }

    if (!ok) {
      // Begun answers cannot turn into an error any more: the visitor sees the connection end.
      ex.closeAfter();
      u->close();
      if (!begun) co_await fail(ex, make_error_code(bhttp::error::bad_chunk));
      co_return;
    }
    ex.onShutdown(nullptr);
    current = nullptr;
    if (originKeepAlive && u->buf.size() == 0 && u->sock.is_open()) putIdle(std::move(u));
    else u->close();
    co_return;
  }
}

Result<std::shared_ptr<ReverseProxy>> ReverseProxy::create(asio::io_context& io, Origin origin, ProxyOptions options) {
  auto impl = std::make_shared<Impl>(io, std::move(origin), std::move(options));
  error_code ec;
  auto addr = asio::ip::make_address(impl->origin.host, ec);
  if (!ec) impl->literal = tcp::endpoint(addr, impl->origin.port);
  if (impl->origin.tls) {
    try {
      impl->tlsContext = std::make_unique<ssl::context>(ssl::context::tls_client);
    } catch (const std::exception& e) {
      return fail(std::string("Cannot set up TLS: ") + e.what());
    }
    impl->tlsContext->set_default_verify_paths(ec);
    if (ec) return fail("Cannot load the system's trusted certificates: " + ec.message());
    impl->tlsContext->set_verify_mode(ssl::verify_peer);
  }
  return std::shared_ptr<ReverseProxy>(new ReverseProxy(std::move(impl)));
}

ReverseProxy::~ReverseProxy() { close(); }

asio::awaitable<void> ReverseProxy::serve(Exchange& ex) {
  auto keep = impl_;
  bool thrown = false;
  try {
    co_await keep->serve(ex);
  } catch (const std::exception&) {
    // Whatever went wrong ends this exchange alone; the origin connection went with its frame.
    thrown = true;
  }
  if (!thrown) co_return;
  ex.closeAfter();
  if (!ex.responded()) co_await keep->fail(ex, make_error_code(asio::error::fault));
}

void ReverseProxy::close() {
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
  for (auto& u : impl_->idle) u->close();
  impl_->idle.clear();
}

std::size_t ReverseProxy::idleConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

const Origin& ReverseProxy::origin() const { return impl_->origin; }

AnswerReading readAnswer(std::string_view bytes, std::size_t headerLimit, std::size_t piece, bool headRequest) {
  AnswerReading r;
  auto in = asio::buffer(bytes.data(), bytes.size());
  auto put = [&](ResponseHeadParser& p) {
    std::size_t used = p.put(in, r.ec);
    in += used;
    return used;
  };
  ResponseHead head;
  std::optional<ResponseHeadParser> p;
  for (;;) {
    p.emplace(head);
    p->header_limit(static_cast<std::uint32_t>(headerLimit));
    p->body_limit(boost::none);
    if (headRequest) p->skip(true);
    while (!p->is_header_done() && in.size() > 0 && put(*p) > 0 && !r.ec) {
    }
    if (!p->is_header_done()) {
      if (!r.ec) r.ec = bhttp::error::need_more;
      return r;
    }
    r.ec = {};
    if (head.status() < 100 || head.status() >= 200 || head.status() == 101) break;
  }
  r.status = head.status();
  r.chunked = p->chunked();
  if (auto len = p->content_length()) r.length = *len;
  const bool bodyless = p->is_done();
  ResponseHeadParser::stripHopByHop(head);
  ResponseHeadParser::appendHead(r.head, head);
  if (bodyless || r.status == 101) {
    r.complete = bodyless;
    return r;
  }
  if (!r.chunked) {
    // A length or the close ends the body; the relay copies those bytes without parsing.
    std::size_t n = r.length ? static_cast<std::size_t>(std::min<std::uint64_t>(*r.length, in.size())) : in.size();
    r.body.assign(static_cast<const char*>(in.data()), n);
    r.complete = r.length && n == *r.length;
    return r;
  }
  std::string buf(std::max<std::size_t>(piece, 1), '\0');
  p->eager(true);
  while (!p->is_done()) {
    p->output(buf.data(), buf.size());
    for (;;) {
      r.ec = bhttp::error::need_more;
      std::size_t used = in.size() > 0 ? put(*p) : 0;
      if (p->is_done() || p->produced() > 0) break;
      if (r.ec && r.ec != bhttp::error::need_more) return r;
      if (used > 0 && !r.ec) continue;
      return r;  // the bytes ran out before the last chunk
    }
    r.body.append(buf.data(), p->produced());
  }
  r.ec = {};
  r.complete = true;
  return r;
}

}  // namespace wl::http
