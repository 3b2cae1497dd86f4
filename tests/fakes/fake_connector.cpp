// A stand-in for Cloudflare's connector program `cloudflared`, for tests. It accepts exactly the
// command lines Wayloft uses (version check, quick tunnel, token-run domain tunnel), prints the
// lines Wayloft relies on, serves /ready and /metrics on the metrics address, and plays
// Cloudflare's edge on a loopback port of its own: visitors connect there and their requests are
// forwarded to the origin (the gateway) the way the real edge and connector would pass them on.
//
// Behaviour is steered by files in the folder named by WAYLOFT_FAKE_CONNECTOR_DIR:
//   knobs.json   read at every start (all keys optional):
//     versionOutput (string)  printed for --version instead of the usual line
//     versionHangMs (int)     --version waits this long before printing
//     versionExit (int)       exit status of --version
//     exitImmediately (int)   print the "lines" knob, write the record, exit with this status
//     exitAfterMs (int), exitCode (int, default 1)   end on its own after a while
//     ignoreSigint (bool)     SIGINT is ignored (SIGTERM and SIGKILL still end it)
//     noURL (bool)            a quick tunnel never prints its URL
//     noRegister (bool)       never prints "Registered tunnel connection"; /ready stays 503
//     readyStatus (int)       status of every /ready answer, whatever the state
//     lines (array of text)   extra lines printed at start (tokens, to test redaction)
//     longLineBytes (int)     one line of that many 'x' bytes printed at start
//     hexLines (array of text) extra lines given as hexadecimal bytes (text that is not UTF-8)
//     origin (URL)            domain tunnel: where the edge forwards to (http://127.0.0.1:PORT)
//     hostname (text)         domain tunnel: the public hostname sent as Host
//     clientIP (text)         CF-Connecting-IP when the visitor sends no X-Fake-Client-IP
//   <pid>.json   written once listening (by temporary name and rename):
//     {"pid", "args" (without the program), "env", "edgePort", "metricsAddress", "url", "mode",
//      "origin"}
// Without the variable, defaults apply and nothing is written.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/random.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// With this token an operation hands back its error code as the first element of a tuple instead
// of throwing, so each co_await below checks its own outcome.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kVersion = "cloudflared version 2026.1.0 (built 2026-01-01-0000 UTC)";

// ---- Output ----

void emit(int fd, std::string_view text) {
  // The newline joins the text before writing, so a line normally leaves in one write and the two
  // streams mix by whole lines. Nothing is buffered, so nothing is lost when the process is
  // killed.
  std::string line(text);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // A signal may interrupt the write before any byte has gone; trying again continues at `done`.
    // Any other failure drops the rest of the line silently, as there is nowhere left to report
    // it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string stamp() {
  return wl::rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The connector logs to both streams; Wayloft reads them joined, so the fake mixes them.
void logOut(std::string_view level, std::string_view msg) { emit(1, stamp() + " " + std::string(level) + " " + std::string(msg)); }
void logErr(std::string_view level, std::string_view msg) { emit(2, stamp() + " " + std::string(level) + " " + std::string(msg)); }

// Being noreturn, it lets callers use a checked value straight after the test, such as *metrics in
// parseCommandLine(). The exit status is 1.
[[noreturn]] void refuse(const std::string& message) {
  emit(2, "fake cloudflared: " + message);
  std::exit(1);
}

std::string uuid() {
  std::string h = wl::randomID(16).value();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// ---- Knobs ----

struct Knobs {
  std::optional<std::string> versionOutput;
  int versionHangMs = 0;
  int versionExit = 0;
  std::optional<int> exitImmediately;
  int exitAfterMs = 0;
  int exitCode = 1;
  bool ignoreSigint = false;
  bool noURL = false;
  bool noRegister = false;
  std::optional<int> readyStatus;
  std::vector<std::string> lines;
  std::size_t longLineBytes = 0;
  std::vector<std::string> hexLines;
  std::string origin;
  std::string hostname;
  std::string clientIP = "203.0.113.7";
};

// An unset variable and an empty one look the same to callers: no folder.
std::string knobFolder() {
  const char* dir = std::getenv("WAYLOFT_FAKE_CONNECTOR_DIR");
  return dir ? dir : "";
}

// A missing folder or file gives the defaults, but a file that cannot be parsed or holds a wrong
// type stops the program, so a mistake in a test doesn't pass as default behaviour.
Knobs readKnobs() {
  Knobs k;
  std::string dir = knobFolder();
  if (dir.empty()) return k;
  std::ifstream in(dir + "/knobs.json");
  if (!in) return k;
  try {
    nlohmann::json j = nlohmann::json::parse(in);
    // Copies one knob into a member of any type. An absent or null key leaves the member's default
    // as it was.
    auto get = [&j](const char* key, auto& into) {
      if (!j.contains(key) || j[key].is_null()) return;
      using T = std::decay_t<decltype(into)>;
      // Strings and vectors have a value_type too, so has_value() is what marks an optional. Its
      // inner type is read and then assigned, which makes the optional hold a value.
      if constexpr (requires { typename T::value_type; into.has_value(); }) {
        into = j[key].get<typename T::value_type>();
      } else {
        into = j[key].get<T>();
      }
    };
    get("versionOutput", k.versionOutput);
    get("versionHangMs", k.versionHangMs);
    get("versionExit", k.versionExit);
    get("exitImmediately", k.exitImmediately);
    get("exitAfterMs", k.exitAfterMs);
    get("exitCode", k.exitCode);
    get("ignoreSigint", k.ignoreSigint);
    get("noURL", k.noURL);
    get("noRegister", k.noRegister);
    get("readyStatus", k.readyStatus);
    get("lines", k.lines);
    get("longLineBytes", k.longLineBytes);
    get("hexLines", k.hexLines);
    get("origin", k.origin);
    get("hostname", k.hostname);
    get("clientIP", k.clientIP);
  } catch (const std::exception& e) {
    refuse("cannot read " + dir + "/knobs.json: " + e.what());
  }
  return k;
}

// ---- Command line ----

// "127.0.0.1:PORT" (or "localhost:PORT"): the only addresses the fake will use.
std::optional<tcp::endpoint> loopbackAddress(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  // Five digits at most keep std::stoi within range; the test below then turns away 0 and values
  // such as 70000.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int p = std::stoi(std::string(port));
  if (p < 1 || p > 65535) return std::nullopt;
  return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(p));
}

// "http://127.0.0.1:PORT" with an optional path, which the edge does not use.
std::optional<tcp::endpoint> loopbackURL(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  return loopbackAddress(url.substr(0, url.find('/')));
}

// The default mode is version, so parseCommandLine() can return an untouched value for --version;
// the other members are filled in for tunnel runs.
struct Invocation {
  enum class Mode { version, quick, domain } mode = Mode::version;
  std::string metricsAddress;
  tcp::endpoint metrics;
  std::string url;  // quick: the --url
  std::string token;
};

// Ends the program through refuse() on anything unexpected, so a value that comes back has been
// checked in full and runTunnel() can use it as it is.
Invocation parseCommandLine(const std::vector<std::string>& args) {
  Invocation inv;
  auto joined = [&args] {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
  };
  if (args == std::vector<std::string>{"--version"}) return inv;
  // The size is compared before args[4] is read. Six arguments ending in --url and an address mean
  // a quick tunnel, five ending in "run" a domain tunnel.
  bool quick = args.size() == 6 && args[4] == "--url";
  bool domain = args.size() == 5 && args[4] == "run";
  // When neither form matched, the first operand settles the condition and args[0] to args[2] are
  // not read, so an empty command line is handled too.
  if (!(quick || domain) || args[0] != "tunnel" || args[1] != "--no-autoupdate" || args[2] != "--metrics") {
    refuse("unexpected command line: " + joined());
  }
  auto metrics = loopbackAddress(args[3]);
  if (!metrics) refuse("--metrics must be 127.0.0.1:PORT, not " + args[3]);
  inv.metricsAddress = args[3];
  inv.metrics = *metrics;
  if (quick) {
    inv.mode = Invocation::Mode::quick;
    if (!loopbackURL(args[5])) refuse("--url must be http://127.0.0.1:PORT, not " + args[5]);
    inv.url = args[5];
  } else {
    inv.mode = Invocation::Mode::domain;
    // The token comes from the environment and not from an argument, so it doesn't show up in the
    // recorded "args".
    const char* token = std::getenv("TUNNEL_TOKEN");
    if (token == nullptr || *token == '\0') refuse("\"tunnel run\" needs TUNNEL_TOKEN in the environment");
    inv.token = token;
  }
  return inv;
}

std::string randomQuickHost() {
  static const char* const words[] = {
      "amber",   "basin",  "cedar",   "delta",  "ember",  "fjord",   "glade",  "harbor", "island", "jasper",
      "kettle",  "lantern", "meadow", "nectar", "orbit",  "pebble",  "quartz", "river",  "summit", "timber",
      "umbrella", "velvet", "willow", "xenon",  "yonder", "zephyr",  "cycling", "rendering", "hearings", "gsm"};
  // Each byte picks one of the 30 words by its remainder: 200 % 30 = 20 gives "umbrella". The same
  // word may come up twice in one name.
  std::uint8_t pick[4];
  (void)wl::randomBytes(pick);
  std::string host;
  for (auto b : pick) host += (host.empty() ? "" : "-") + std::string(words[b % std::size(words)]);
  return host + "." + wl::settings().quickTunnelDomain;
}

// ---- Shared state (one I/O thread: no locks) ----

struct State {
  Knobs knobs;
  Invocation inv;
  // Set before the event loop starts and not changed afterwards; it drives both /ready and the
  // connection gauge.
  bool registered = false;
  std::uint64_t requests[2] = {0, 0};  // split over two label sets, as several connections would be
  std::uint64_t errors = 0;
  std::int64_t concurrent = 0;
  std::map<unsigned, std::uint64_t> byStatus;
  // Stays empty for a domain tunnel without an origin knob; each visitor then gets a 502.
  std::optional<tcp::endpoint> origin;
  std::string originURL;
  std::string publicHost;  // Host sent to the origin; empty keeps the visitor's
  std::string publicURL;
  std::string connectorID = uuid();
};

// ---- Metrics server ----

std::string metricsText(const State& s) {
  // Built afresh for each request from the current counters. Every line goes through add(), since
  // the Prometheus text format wants a newline after the last one too.
  std::string t;
  auto add = [&t](std::string_view line) {
    t += line;
    t += '\n';
  };
  add("# HELP build_info Build and version information");
  add("# TYPE build_info gauge");
  add("build_info{goversion=\"go1.22.5\",revision=\"2026-01-01-0000 UTC\",type=\"\",version=\"2026.1.0\"} 1");
  add("# HELP cloudflared_tunnel_concurrent_requests_per_tunnel Concurrent requests proxied through each tunnel");
  add("# TYPE cloudflared_tunnel_concurrent_requests_per_tunnel gauge");
  add("cloudflared_tunnel_concurrent_requests_per_tunnel " + std::to_string(s.concurrent));
  add("# HELP cloudflared_tunnel_ha_connections Number of active ha connections");
  add("# TYPE cloudflared_tunnel_ha_connections gauge");
  add(std::string("cloudflared_tunnel_ha_connections ") + (s.registered ? "1" : "0"));
  add("# HELP cloudflared_tunnel_request_errors Amount of errors proxying to origin");
  add("# TYPE cloudflared_tunnel_request_errors counter");
  add("cloudflared_tunnel_request_errors " + std::to_string(s.errors));
  add("# HELP cloudflared_tunnel_response_by_code Count of responses by HTTP status code");
  add("# TYPE cloudflared_tunnel_response_by_code counter");
  // The map keeps the codes in ascending order. Before the first response there are just the HELP
  // and TYPE lines.
  for (const auto& [code, n] : s.byStatus) {
    add("cloudflared_tunnel_response_by_code{status_code=\"" + std::to_string(code) + "\"} " + std::to_string(n));
  }
  add("# HELP cloudflared_tunnel_server_locations Where each tunnel is connected to. 1 means current location, 0 means previous locations.");
  add("# TYPE cloudflared_tunnel_server_locations gauge");
  add("cloudflared_tunnel_server_locations{connection_id=\"0\",edge_location=\"ams01\"} 1");
  add("# HELP cloudflared_tunnel_total_requests Amount of requests proxied through all the tunnels");
  add("# TYPE cloudflared_tunnel_total_requests counter");
  // The overall count is the sum of the two label sets, so a reader that takes just one of them
  // comes out at about half.
  add("cloudflared_tunnel_total_requests{connection_id=\"0\"} " + std::to_string(s.requests[0]));
  add("cloudflared_tunnel_total_requests{connection_id=\"1\"} " + std::to_string(s.requests[1]));
  add("# HELP go_goroutines Number of goroutines that currently exist.");
  add("# TYPE go_goroutines gauge");
  add("go_goroutines 42");
  add("# HELP quic_client_smoothed_rtt Calculated smoothed RTT measured on a connection in millisec");
  add("# TYPE quic_client_smoothed_rtt gauge");
  add("quic_client_smoothed_rtt{conn_index=\"0\"} 12.5");
  add("# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.");
  add("# TYPE process_start_time_seconds gauge");
  add("process_start_time_seconds 1.76734080012e+09");
  return t;
}

asio::awaitable<void> serveMetrics(State& s, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    // Armed again for each request; the 30 seconds cover the wait on an idle connection, the
    // reading and the writing of the answer.
    stream.expires_after(30s);
    auto [ec, n] = co_await http::async_read(stream, buf, req, kTuple);
    if (ec) co_return;
    std::string_view path = req.target();
    path = path.substr(0, path.find('?'));
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "Method not allowed\n";
    } else if (path == "/ready") {
      // The knob replaces the status but not the connection count: readyStatus 500 on a registered
      // tunnel answers status 500 with readyConnections 1.
      int status = s.knobs.readyStatus.value_or(s.registered ? 200 : 503);
      res.result(static_cast<unsigned>(status));
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"status\":" + std::to_string(status) + ",\"readyConnections\":" + (s.registered ? "1" : "0") + "}";
    } else if (path == "/metrics") {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      res.body() = metricsText(s);
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found\n";
    }
    res.prepare_payload();
    // The body is cleared after prepare_payload() so that a HEAD answer keeps the Content-Length
    // of the matching GET without sending the bytes.
    if (req.method() == http::verb::head) res.body().clear();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) co_return;
  }
}

// ---- Edge ----

// Streams one message body from `in` to `out`, chunk by chunk as it arrives, after writing the
// header. Reports which side failed.
enum class Side { none, in, out };

// Parser and serializer share one message object. Its body is a pointer and a size, which this
// loop aims at `buf` first for reading and then for writing, so a body of any length needs no more
// than 16 KiB here.
template <bool isRequest>
asio::awaitable<Side> relay(beast::tcp_stream& in, beast::flat_buffer& inBuf, http::parser<isRequest, http::buffer_body>& p,
                            beast::tcp_stream& out) {
  http::serializer<isRequest, http::buffer_body> sr(p.get());
  {
    // Sent before any body byte is read, so the receiver can react to the header while the body is
    // still on its way.
    auto [ec, n] = co_await http::async_write_header(out, sr, kTuple);
    if (ec) co_return Side::out;
  }
  char buf[16384];
  while (!p.is_done()) {
    // Set again on every round, because reading and writing both leave these fields changed.
    p.get().body().data = buf;
    p.get().body().size = sizeof buf;
    auto [ec, n] = co_await http::async_read_some(in, inBuf, p, kTuple);
    // need_buffer says that `buf` is full, not that something failed; its contents are passed on
    // and the next round reads further.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return Side::in;
    // Beast leaves the unused space in `size`: with 16000 left, 384 bytes have arrived.
    std::size_t got = sizeof buf - p.get().body().size;
    // A read may bring nothing but framing, such as a chunk header. There is nothing to pass on
    // then, unless the message has just ended.
    if (got == 0 && !p.is_done()) continue;
    p.get().body().data = got ? buf : nullptr;
    p.get().body().size = got;
    // Clearing `more` with the last piece lets the serializer finish the message, including the
    // closing chunk of a chunked body.
    p.get().body().more = !p.is_done();
    auto [wec, wn] = co_await http::async_write(out, sr, kTuple);
    // On the writing side need_buffer means that this piece is used up and the next one is wanted.
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return Side::out;
  }
  // A message without a body never enters the loop, and its serializer may still have to be told
  // that nothing follows.
  if (!sr.is_done()) {
    p.get().body().data = nullptr;
    p.get().body().size = 0;
    p.get().body().more = false;
    auto [wec, wn] = co_await http::async_write(out, sr, kTuple);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return Side::out;
  }
  co_return Side::none;
}

// Raw bytes one way after a protocol switch; an end of stream is passed on as a half close.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    // Bytes are passed on before the error is looked at, so nothing that came along with it is
    // lost.
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), kTuple);
      if (wec) break;
    }
    if (ec == asio::error::eof) {
      error_code ignored;
      // Shuts down just the sending half, so the opposite pump can still deliver what the other
      // side has left to say.
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) break;
  }
  error_code ignored;
  // After a real failure both sockets are closed, which also ends the opposite pump's pending
  // read; otherwise the pair would wait on a dead connection.
  from.close(ignored);
  to.close(ignored);
}

// The text is taken by value so that it lives in the coroutine while the write is pending. The
// result is ignored, since a broken visitor connection shows up in the next operation on it.
asio::awaitable<void> writeRaw(beast::tcp_stream& s, std::string text) {
  co_await asio::async_write(s, asio::buffer(text), kTuple);
}

// True when an idle kept-alive origin connection has been closed (or sent something unasked).
// A plain non-blocking peek: asio's synchronous receive on a socket not in user non-blocking mode
// waits for readability after EAGAIN, and toggling that mode around it is easy to get wrong.
bool stale(beast::tcp_stream& s) {
  if (!s.socket().is_open()) return true;
  char c;
  for (;;) {
    ssize_t n = ::recv(s.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Only "nothing to read yet" means a healthy idle connection. Zero is a close by the origin,
    // and a positive count is data that nobody asked for. Peeking leaves the byte in place.
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

// Tied to scope so that every co_return in serveVisitor() lowers the gauge again. A copy would
// lower it twice, hence the deleted copy operations.
struct InFlight {
  State& s;
  explicit InFlight(State& st) : s(st) { ++s.concurrent; }
  ~InFlight() { --s.concurrent; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// The caller must end the visitor's connection afterwards, as the answer announces a close and the
// request body may be unread. `why` may be a temporary, because it lasts until the caller's
// co_await completes.
asio::awaitable<void> answerBadGateway(State& s, beast::tcp_stream& visitor, unsigned version, const std::string& why) {
  ++s.errors;
  ++s.byStatus[502];
  logErr("ERR", " error=\"Unable to reach the origin service. The service may be down or it may not be responding to "
                "traffic from cloudflared: " + why + "\" connIndex=0 event=1 ingressRule=0 originService=" + s.originURL);
  http::response<http::string_body> res(http::status::bad_gateway, version);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::server, "cloudflare");
  res.keep_alive(false);
  res.body() = "Bad gateway\n";
  res.prepare_payload();
  co_await http::async_write(visitor, res, kTuple);
}

// Serves one visitor connection, request after request, over at most one origin connection at a
// time, which is kept for the next request when both sides allow it.
asio::awaitable<void> serveVisitor(State& s, tcp::socket socket) {
  beast::tcp_stream visitor(std::move(socket));
  // Lives outside the loop because a read may take in the start of the next request; those bytes
  // must still be there on the next pass. The same goes for `obuf` on the origin's side.
  beast::flat_buffer vbuf;
  std::optional<beast::tcp_stream> origin;
  beast::flat_buffer obuf;
  auto executor = co_await asio::this_coro::executor;

  for (;;) {
    http::request_parser<http::buffer_body> rp;
    rp.header_limit(64 * 1024);
    // Beast limits body sizes by default, which would cut off large uploads here; the limit is
    // left to the origin.
    rp.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Covers just the wait for a request header. It is lifted below, so slow bodies and long-lived
    // upgraded connections aren't cut off.
    visitor.expires_after(120s);
    {
      auto [ec, n] = co_await http::async_read_header(visitor, vbuf, rp, kTuple);
      if (ec) co_return;
    }
    visitor.expires_never();
    // Created after the header has arrived, so idle connections aren't counted. It lasts for this
    // pass of the loop, or for the whole life of an upgraded connection.
    InFlight inFlight(s);
    // The parity of the sum picks the counter, so requests alternate: five of them count as 3 and
    // 2.
    ++s.requests[(s.requests[0] + s.requests[1]) % 2];

    auto& req = rp.get();
    const unsigned version = req.version();
    std::string clientIP = s.knobs.clientIP;
    if (auto it = req.find("X-Fake-Client-IP"); it != req.end()) clientIP = std::string(it->value());
    // The test's own header is removed so that the origin sees just what an edge would send.
    req.erase("X-Fake-Client-IP");
    req.set("CF-Connecting-IP", clientIP);
    std::string xff = std::string(req["X-Forwarded-For"]);
    // A list sent by the visitor is kept and the client's address added at its end, so the last
    // entry is the one the edge vouches for.
    req.set("X-Forwarded-For", xff.empty() ? clientIP : xff + ", " + clientIP);
    req.set("X-Forwarded-Proto", "https");
    req.set("CF-Visitor", "{\"scheme\":\"https\"}");
    req.set("CF-Ray", wl::randomID(8).value() + "-AMS");
    if (!s.publicHost.empty()) req.set(http::field::host, s.publicHost);
    // The edge answers "100 Continue" itself and sends the origin the body without asking.
    bool expectContinue = wl::iequals(req[http::field::expect], "100-continue");
    req.erase(http::field::expect);
    // Remembered so that a 101 from the origin switches protocols only if the visitor asked for
    // it.
    bool upgrade = req.find(http::field::upgrade) != req.end();

    if (!s.origin) {
      co_await answerBadGateway(s, visitor, version, "no ingress rule matches this request");
      co_return;
    }
    // An origin may drop an idle connection between requests; finding that out now avoids a 502
    // for a request that a new connection can carry.
    if (origin && stale(*origin)) origin.reset();
    if (!origin) {
      origin.emplace(executor);
      // Leftovers from the previous connection would otherwise be parsed as the start of the new
      // one's response.
      obuf.clear();
      // The ten seconds apply to connecting alone; afterwards the origin may take as long as it
      // likes to answer.
      origin->expires_after(10s);
      auto [ec] = co_await origin->async_connect(*s.origin, kTuple);
      origin->expires_never();
      if (ec) {
        co_await answerBadGateway(s, visitor, version, "dial tcp " + s.origin->address().to_string() + ":" +
                                                           std::to_string(s.origin->port()) + ": " + ec.message());
        co_return;
      }
    }

    // Sent once the origin is connected, so a dead origin gives a 502 without inviting the body
    // first. With no body, or one already read in full, there is nothing to invite.
    if (expectContinue && !rp.is_done()) co_await writeRaw(visitor, "HTTP/1.1 100 Continue\r\n\r\n");
    Side failed = co_await relay<true>(visitor, vbuf, rp, *origin);
    // The visitor broke off in the middle of its body, so there is nobody to answer, and the
    // half-sent request makes the origin connection useless as well.
    if (failed == Side::in) co_return;
    // When the origin stopped taking the body it may still have answered (413, 401): pass that on.

    std::optional<http::response_parser<http::buffer_body>> parser;
    for (;;) {
      // A parser handles one message, so every interim answer needs a new one. `obuf` carries over
      // the bytes already read past the previous header.
      parser.emplace();
      parser->header_limit(64 * 1024);
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      // An answer to HEAD may carry a Content-Length without a body; without this the parser would
      // wait for bytes that don't come.
      if (req.method() == http::verb::head) parser->skip(true);
      auto [ec, n] = co_await http::async_read_header(*origin, obuf, *parser, kTuple);
      if (ec) {
        // Also reached when the origin stopped taking the body and closed without any answer.
        co_await answerBadGateway(s, visitor, version, "read tcp: " + ec.message());
        co_return;
      }
      unsigned status = parser->get().result_int();
      // Interim answers other than a protocol switch are dropped: the edge sent its own 100.
      if (status / 100 != 1 || status == 101) break;
    }
    auto& sp = *parser;
    auto& res = sp.get();
    ++s.byStatus[res.result_int()];

    if (res.result() == http::status::switching_protocols && upgrade) {
      // Passes on the 101 header first, so the visitor has it before any byte of the new protocol.
      if (co_await relay<false>(*origin, obuf, sp, visitor) != Side::none) co_return;
      // Bytes read past the headers on either side belong to the new protocol.
      if (obuf.size() > 0) {
        auto [ec, n] = co_await asio::async_write(visitor.socket(), obuf.data(), kTuple);
        if (ec) co_return;
      }
      if (vbuf.size() > 0) {
        auto [ec, n] = co_await asio::async_write(origin->socket(), vbuf.data(), kTuple);
        if (ec) co_return;
      }
      // Both directions run together, and the wait ends when both have finished, so one side
      // closing its half doesn't cut off the other.
      co_await (pump(visitor.socket(), origin->socket()) && pump(origin->socket(), visitor.socket()));
      co_return;
    }

    // Three things rule out reuse: the origin's wish to close, a body whose end is marked by the
    // close, and a request that was sent only in part. It has to be worked out before
    // keep_alive(false) below changes `res`.
    bool originKeeps = res.keep_alive() && !sp.need_eof() && failed == Side::none;
    // The visitor's connection is kept only if the origin's is, so unread body bytes of a
    // broken-off upload are not taken for the next request.
    bool visitorKeeps = req.keep_alive() && originKeeps;
    if (!visitorKeeps) res.keep_alive(false);
    if (co_await relay<false>(*origin, obuf, sp, visitor) != Side::none) co_return;
    if (!originKeeps) origin.reset();
    if (!visitorKeeps) {
      error_code ignored;
      // Ends the sending side after the response, which also marks the end of a body that has no
      // length of its own.
      visitor.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Used for both listeners. Each connection gets its own coroutine, so a slow visitor doesn't keep
// others from being accepted.
template <class Serve>
asio::awaitable<void> acceptLoop(State& s, tcp::acceptor& acceptor, Serve serve) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    // Other errors concern a single connection attempt, so the listener carries on.
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(s, std::move(socket)), asio::detached);
  }
}

// ---- Start-up ----

void writeRecord(const State& s, const std::vector<std::string>& args, unsigned short edgePort) {
  std::string dir = knobFolder();
  if (dir.empty()) return;
  nlohmann::ordered_json j;
  j["pid"] = ::getpid();
  j["args"] = args;
  j["env"] = wl::currentEnvironment();
  j["edgePort"] = edgePort;
  j["metricsAddress"] = s.inv.metricsAddress;
  j["url"] = s.publicURL;
  j["mode"] = s.inv.mode == Invocation::Mode::quick ? "quick" : "domain";
  j["origin"] = s.originURL;
  // The process id in the name keeps connectors that share a folder from overwriting each other's
  // records.
  std::string name = dir + "/" + std::to_string(::getpid()) + ".json";
  {
    std::ofstream out(name + ".tmp", std::ios::trunc);
    out << j.dump(2) << '\n';
    if (!out) refuse("cannot write " + name + ".tmp");
  }
  std::error_code ec;
  // Tests wait for this file to appear; the rename makes it show up complete, not half written.
  std::filesystem::rename(name + ".tmp", name, ec);
  if (ec) refuse("cannot write " + name + ": " + ec.message());
}

int runVersion(const Knobs& k) {
  // The wait comes before any output, so a caller with a time limit sees a program that hangs
  // silently.
  if (k.versionHangMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(k.versionHangMs));
  emit(1, k.versionOutput.value_or(std::string(kVersion)));
  return k.versionExit;
}

void printExtraLines(const Knobs& k) {
  for (const auto& line : k.lines) emit(1, line);
  if (k.longLineBytes > 0) emit(2, std::string(k.longLineBytes, 'x'));
  for (const auto& hex : k.hexLines) {
    std::string bytes;
    // Two digits make a byte: "fffe" gives 0xFF and 0xFE. An odd digit at the end is left out, and
    // std::stoi throws on a pair that doesn't start with a hexadecimal digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    emit(1, bytes);
  }
}

// Settles the origin and the public name, opens both listeners, prints the log, writes the record
// and runs the event loop. What it returns becomes the exit status.
int runTunnel(State& s, const std::vector<std::string>& args) {
  const bool quick = s.inv.mode == Invocation::Mode::quick;
  if (quick) {
    s.originURL = s.inv.url;
    // Holds a value for certain, since parseCommandLine() has refused any URL that loopbackURL()
    // cannot read.
    s.origin = loopbackURL(s.inv.url);
    std::string host = randomQuickHost();
    s.publicHost = host;
    s.publicURL = "https://" + host;
  } else {
    s.originURL = s.knobs.origin;
    if (!s.knobs.origin.empty()) {
      s.origin = loopbackURL(s.knobs.origin);
      if (!s.origin) refuse("knob origin must be http://127.0.0.1:PORT, not " + s.knobs.origin);
    }
    s.publicHost = s.knobs.hostname;
    if (!s.knobs.hostname.empty()) s.publicURL = "https://" + s.knobs.hostname;
  }

  if (s.knobs.exitImmediately) {
    printExtraLines(s.knobs);
    // Edge port 0 tells the test that nothing is listening. The record is still written, so it can
    // check the arguments and environment of a run that failed at once.
    writeRecord(s, args, 0);
    return *s.knobs.exitImmediately;
  }

  asio::io_context ioc(1);
  int exitStatus = 0;
  // SIGTERM is handled in either case; the ignoreSigint knob decides just about SIGINT, so a test
  // can check that a stop goes on to the stronger signal.
  asio::signal_set signals(ioc, SIGTERM);
  if (s.knobs.ignoreSigint) {
    ::signal(SIGINT, SIG_IGN);
  } else {
    signals.add(SIGINT);
  }
  signals.async_wait([&](const error_code& ec, int sig) {
    if (ec) return;
    logErr("INF", std::string("Initiating graceful shutdown due to signal ") + (sig == SIGINT ? "interrupt" : "terminated") + " ...");
    logErr("INF", "Tunnel server stopped");
    exitStatus = 0;
    // Makes run() return without waiting for open connections; their coroutines are destroyed
    // together with the io_context.
    ioc.stop();
  });

  tcp::acceptor metrics(ioc);
  tcp::acceptor edge(ioc);
  try {
    metrics.open(tcp::v4());
    // Lets a restarted connector take the same metrics port while old connections on it are still
    // in TIME_WAIT.
    metrics.set_option(tcp::acceptor::reuse_address(true));
    metrics.bind(s.inv.metrics);
    metrics.listen();
  } catch (const boost::system::system_error& e) {
    logErr("ERR", "Error opening metrics server listener error=\"listen tcp " + s.inv.metricsAddress + ": bind: " +
                      e.code().message() + "\"");
    // A taken port ends the run before any record is written, so the log line and status 1 are all
    // a test gets to see.
    return 1;
  }
  edge.open(tcp::v4());
  // Port 0 lets the system choose, so several connectors can run side by side; the chosen port
  // goes into the record.
  edge.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  edge.listen();

  if (quick) {
    logErr("INF", "Thank you for trying Cloudflare Tunnel. Doing so, without a Cloudflare account, is a quick way to "
                  "experiment and try it out. However, be aware that these account-less Tunnels have no uptime "
                  "guarantee. If you intend to use Tunnels in production you should use a pre-created named tunnel.");
    logErr("INF", "Requesting new quick Tunnel on " + wl::settings().quickTunnelDomain + "...");
  }
  // Comes before the URL and the registration line, so a reader has to get past the odd lines to
  // find the ones it wants.
  printExtraLines(s.knobs);
  if (quick && !s.knobs.noURL) {
    const std::string border = "+" + std::string(92, '-') + "+";
    std::string urlLine = "|  " + s.publicURL;
    // Pads to 93 characters so that the closing bar lines up with the 94 of the border: a
    // 40-character URL makes 43 with its lead-in and gets 50 spaces. A URL that is too long gets
    // one space and sticks out.
    urlLine += std::string(urlLine.size() < 93 ? 93 - urlLine.size() : 1, ' ') + "|";
    logErr("INF", border);
    logErr("INF", "|  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |");
    logErr("INF", urlLine);
    logErr("INF", border);
  }
  logOut("INF", "Version 2026.1.0 (Checksum 3f1e2d4c5b6a79880f1e2d3c4b5a69788f7e6d5c4b3a2918f7e6d5c4b3a29180)");
  logOut("INF", "GOOS: linux, GOVersion: go1.22.5, GoArch: amd64");
  logErr("INF", "Settings: map[metrics:" + s.inv.metricsAddress + " no-autoupdate:true" +
                    (quick ? " url:" + s.inv.url : std::string(" token:*****")) + "]");
  logOut("INF", "Generated Connector ID: " + s.connectorID);
  logErr("INF", "Starting metrics server on " + s.inv.metricsAddress + "/metrics");
  logOut("INF", "Initial protocol quic");
  if (!s.knobs.noRegister) {
    // Set together with the log line, so what is printed and what /ready reports agree.
    s.registered = true;
    logErr("INF", "Registered tunnel connection connIndex=0 connection=" + uuid() +
                      " event=0 ip=198.41.200.193 location=ams01 protocol=quic");
  }

  // The two loops start to run inside ioc.run(). The sockets are listening already, so connections
  // made before that wait in the system's queue.
  asio::co_spawn(ioc, acceptLoop(s, metrics, serveMetrics), asio::detached);
  asio::co_spawn(ioc, acceptLoop(s, edge, serveVisitor), asio::detached);

  // Declared outside the condition because a timer's destructor cancels its wait; inside the block
  // it would be gone before run() starts.
  asio::steady_timer exitTimer(ioc);
  if (s.knobs.exitAfterMs > 0) {
    exitTimer.expires_after(std::chrono::milliseconds(s.knobs.exitAfterMs));
    exitTimer.async_wait([&](const error_code& ec) {
      if (ec) return;
      logErr("ERR", "Serve tunnel error error=\"connection with edge closed\" connIndex=0 event=0 ip=198.41.200.193");
      // Unlike a stop by signal, which ends with 0, this ending reports the knob's status, 1
      // unless told otherwise.
      exitStatus = s.knobs.exitCode;
      ioc.stop();
    });
  }

  // Written last, when both ports are listening, so a test that sees the file can connect straight
  // away.
  writeRecord(s, args, edge.local_endpoint().port());
  ioc.run();
  return exitStatus;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  State s;
  // Knobs are read before the command line, so a broken knobs.json stops every kind of run, the
  // version check included.
  s.knobs = readKnobs();
  s.inv = parseCommandLine(args);
  if (s.inv.mode == Invocation::Mode::version) return runVersion(s.knobs);
  return runTunnel(s, args);
}
