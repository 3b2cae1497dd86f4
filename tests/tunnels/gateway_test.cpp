// The gateway against real loopback origins: a recording origin, an upgrading echo origin, an
// event-stream origin, a refusing port and TLS origins with certificates made here.
#include "tunnels/gateway.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "http/proxy.hpp"
#include "http/server.hpp"
#include "support/raw_http.hpp"
#include "support/sandbox.hpp"

namespace wl::tunnels {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Response = bhttp::response<bhttp::string_body>;
using Request = bhttp::request<bhttp::string_body>;

// With this token an awaited operation hands back its error code as the first element of a tuple
// instead of throwing. The origin handlers below look at `ec` themselves and end quietly when the
// gateway cuts a connection, which many of the tests provoke on purpose.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The whole body of the gateway's own 502 answer. It is compared byte for byte, final newline
// included, so a change of wording in the gateway has to be made here too.
constexpr const char* kUnavailable = "Local application unavailable. Check that it is running.\n";
constexpr const char* kRealm = "Basic realm=\"Wayloft\", charset=\"UTF-8\"";

tcp::endpoint endpointOf(const std::string& address) {
  auto colon = address.rfind(':');
  return {asio::ip::make_address(address.substr(0, colon)), static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

// Packs three bytes at a time into the low 24 bits of `v` and cuts them into four groups of six. A
// lone "a" (0x61) makes v = 0x610000, whose first two groups are 24 and 16, giving "YQ" and then
// "==" for the two missing bytes. Empty input gives an empty string.
std::string base64(std::string_view in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    // The cast matters for bytes from 0x80 up: a negative char would be sign-extended and
    // overwrite the bits of the byte before it.
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(table[v >> 18 & 63]);
    out.push_back(table[v >> 12 & 63]);
    out.push_back(i + 1 < in.size() ? table[v >> 6 & 63] : '=');
    out.push_back(i + 2 < in.size() ? table[v & 63] : '=');
  }
  return out;
}

// Joins the two with a colon and encodes the result. A reader splits at the first colon, so the
// password may contain further ones but the user name may not.
std::string basic(std::string_view user, std::string_view password) {
  return "Basic " + base64(std::string(user) + ":" + std::string(password));
}

// A blocking HTTP client with a deadline on every operation; one connection, kept alive.
class Client {
 public:
  // Connects at once and keeps the error instead of throwing, so that a test can try an address
  // where nothing listens any more and ask connectError() about it.
  explicit Client(const std::string& address) : stream_(io_) {
    error_code ec;
    stream_.socket().connect(endpointOf(address), ec);
    connectError_ = ec;
  }
  error_code connectError() const { return connectError_; }

  // Writes the request and reads one answer, blocking until both are done or the deadline passes.
  // On failure the error is left in lastError and the returned message may be empty or incomplete,
  // so lastError is what tells a real answer from a failed exchange.
  Response send(Request req) {
    req.version(11);
    if (req.find(bhttp::field::host) == req.end()) req.set(bhttp::field::host, "public.example");
    // prepare_payload would give a string body a Content-Length and take the chunked coding away
    // again, so a request that a test has marked as chunked is left as it is.
    if (!req.chunked()) req.prepare_payload();
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast stops at 8 MB for a response by default, and BodiesPassBothWays fetches 9 MiB through
    // here.
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    // An answer to HEAD may carry a Content-Length with no body after it. Without skip the parser
    // would wait for those bytes until the deadline.
    if (req.method() == bhttp::verb::head) parser.skip(true);
    error_code result;
    // Set once for the write and the read together: the ten seconds cover the whole exchange.
    stream_.expires_after(10s);
    bhttp::async_write(stream_, req, [&](error_code ec, std::size_t) {
      if (ec) {
        result = ec;
        return;
      }
      // The read begins in the write's completion handler, so a failed write is reported as such
      // and no read is started. Bytes that arrive past this answer stay in buf_ for the next
      // send() or receive().
      bhttp::async_read(stream_, buf_, parser, [&](error_code ec2, std::size_t) { result = ec2; });
    });
    run();
    lastError = result;
    return parser.release();
  }

  // The fields go in with insert, not set, so a name given twice is sent as two fields in the
  // given order. The tests with several Authorization fields depend on that.
  Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req{bhttp::verb::get, target, 11};
    for (auto& [n, v] : headers) req.insert(n, v);
    return send(std::move(req));
  }

  // Reads one answer from the connection (an interim one counts as one); one to HEAD has no body.
  Response receive(bool toHead = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    // BrokenAnswersFromTheOrigin expects an answer with a field value of 65533 bytes to come
    // through, far more than Beast's default limit for a whole head.
    parser.header_limit(1 << 20);
    parser.skip(toHead);
    error_code result;
    stream_.expires_after(10s);
    bhttp::async_read(stream_, buf_, parser, [&](error_code ec, std::size_t) { result = ec; });
    run();
    lastError = result;
    return parser.release();
  }

  // Sends the bytes unchanged, so a test can write half a head, two requests at once or a broken
  // body. It returns when the write has ended, which is why a temporary string may be passed; a
  // write error is dropped and shows up in the read that follows.
  void writeRaw(std::string_view bytes) {
    stream_.expires_after(10s);
    asio::async_write(stream_, asio::buffer(bytes), [](error_code, std::size_t) {});
    run();
  }

  // Reads until `needle` has arrived (true) or the connection ends or 10 s pass (false).
  bool readUntil(std::string_view needle) {
    // The end time is fixed before the loop, so a peer that keeps sending small pieces cannot
    // stretch the wait beyond ten seconds in all.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The search covers everything gathered in `raw` since the client was made, so a needle that
    // came with an earlier call is found at once. Bytes that send() or receive() left in buf_ are
    // not looked at here.
    while (raw.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      stream_.expires_at(deadline);
      error_code result;
      std::size_t got = 0;
      stream_.async_read_some(asio::buffer(chunk_), [&](error_code ec, std::size_t n) {
        result = ec;
        got = n;
      });
      run();
      // What arrived is added before the error is examined, and the needle is looked for once more
      // on an error, so text that came just before the close still counts as found.
      raw.append(chunk_.data(), got);
      if (result) return raw.find(needle) != std::string::npos;
    }
    return true;
  }

  // The other side has closed the connection (without waiting).
  bool peerClosed() {
    char c;
    // Peeking leaves the byte in the socket for a later read, and MSG_DONTWAIT makes the call
    // return at once. Zero means an orderly close, and an error other than "nothing there yet"
    // means a broken connection. While unread bytes are waiting the result is 1, so a close behind
    // them is not seen until they have been read.
    ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Closes the sending direction alone: the gateway sees the end of the visitor's bytes while
  // answers can still be received.
  void shutdownSend() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Filled by readUntil alone; send() and receive() parse from buf_ instead.
  std::string raw;
  // The outcome of the latest send() or receive(). writeRaw and readUntil leave it untouched, so
  // after those two a test looks at `raw` or peerClosed().
  error_code lastError;

 private:
  // Turns the asynchronous calls into blocking ones by running the context until no handler is
  // left. After such a run the context counts as stopped, and without restart() the next run would
  // return at once with its operation not done.
  void run() {
    io_.restart();
    io_.run();
  }
  // Declared before stream_, which is constructed from it and has to be destroyed first.
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::array<char, 16384> chunk_{};
  error_code connectError_;
};

// ---- origins ----

struct Seen {
  std::string method, target, body;
  // A list and not a map, because the tests count repeated fields and check their order.
  std::vector<std::pair<std::string, std::string>> headers;

  // Gives the first field of that name without regard to letter case. A missing field is nullopt
  // and an empty one is an empty string, a difference the X-Forwarded-For checks rely on.
  std::optional<std::string> header(std::string_view name) const {
    for (auto& [n, v] : headers)
      if (iequals(n, name)) return v;
    return std::nullopt;
  }
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [n, v] : headers)
      if (iequals(n, name)) out.push_back(v);
    return out;
  }
  int count(std::string_view name) const {
    int k = 0;
    for (auto& [n, v] : headers) k += iequals(n, name) ? 1 : 0;
    return k;
  }
};

// Records every request and answers "hello"; the request can ask for an answer's Cache-Control
// (X-Answer-Cache-Control) and /big?n=N answers N bytes of a known pattern.
struct RecordingOrigin {
  // The handler runs on the runtime's I/O threads while the test reads from its own, so the
  // accessors below take this lock and return copies.
  std::mutex mu;
  std::vector<Seen> seen;
  std::set<unsigned short> clientPorts;  // one per connection the gateway opened
  // Put on each answer as separate fields, in addition to the ones the handler sets itself. A test
  // fills this in before its first request.
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  // The origin owns its server, and the server's handler holds a weak pointer back. A shared one
  // would form a cycle, and the destructor that closes the server would not run.
  std::shared_ptr<http::Server> server;
  ~RecordingOrigin() {
    if (server) server->close();
  }

  // Gives an empty record when no request has come yet, so comparisons on it fail instead of
  // reading past the end.
  Seen last() {
    std::lock_guard lock(mu);
    return seen.empty() ? Seen{} : seen.back();
  }
  std::size_t requests() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  std::size_t connections() {
    std::lock_guard lock(mu);
    return clientPorts.size();
  }
};

// Steps by 7 through the 26 letters, "a", "h", "o", "v", "c", and moves one further with each 4096
// bytes. At i = 4096 the sum is 28672 + 1, which leaves 21 and gives "v" where the plain sequence
// would give "u". Blocks that a relay dropped, doubled or swapped therefore show up in a
// comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Reads the whole body, records the request and then answers. The pointer taken from `weak` keeps
// the origin alive while the coroutine runs; if the origin is already gone the handler ends
// without an answer.
asio::awaitable<void> recordingHandler(std::weak_ptr<RecordingOrigin> weak, http::Exchange& ex) {
  auto o = weak.lock();
  if (!o) co_return;
  bool tooLarge = false;
  auto body = co_await ex.readBody(64 << 20, tooLarge);
  // A request whose body could not be read to its end is neither recorded nor answered. requests()
  // therefore counts whole requests, not heads.
  if (!body) co_return;
  const auto& h = ex.request();
  Seen s{std::string(h.method_string()), std::string(h.target()), *body, {}};
  for (const auto& f : h) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  std::vector<std::pair<std::string, std::string>> extra;
  {
    // The lock is confined to this block, since it must not be held across an await. The record is
    // made before the answer is written, so a visitor that has its answer will find the request in
    // last().
    std::lock_guard lock(o->mu);
    o->seen.push_back(s);
    o->clientPorts.insert(ex.remote().port());
    extra = o->extraHeaders;
  }
  Response res{bhttp::status::ok, 11};
  std::string_view target = h.target();
  // The prefix "/big?n=" is seven characters long, so "/big?n=100" leaves "100" and answers with
  // 100 bytes of the pattern.
  if (target.starts_with("/big?n=")) res.body() = pattern(std::stoul(std::string(target.substr(7))));
  else res.body() = "hello\n";
  if (auto cc = s.header("X-Answer-Cache-Control")) res.set(bhttp::field::cache_control, *cc);
  for (auto& [n, v] : extra) res.insert(n, v);
  res.prepare_payload();
  // Cleared after prepare_payload, so an answer to HEAD keeps the length its body would have had:
  // "/big?n=100" announces 100 and sends nothing.
  if (h.method() == bhttp::verb::head) res.body().clear();
  co_await ex.write(res);
}

// Answers an upgrade to "echo" with 101 and then sends back every byte it receives.
struct EchoOrigin {
  // Sessions begun and sessions over are counted apart, so a test can tell that cutting the
  // visitor's side has also ended the origin's. Both are atomic because the test thread polls
  // them.
  std::atomic<int> sessions{0};
  std::atomic<int> ended{0};
  std::shared_ptr<http::Server> server;
  ~EchoOrigin() {
    if (server) server->close();
  }
};

asio::awaitable<void> echoHandler(std::weak_ptr<EchoOrigin> weak, http::Exchange& ex) {
  auto o = weak.lock();
  if (!o) co_return;
  if (!iequals(ex.request()[bhttp::field::upgrade], "echo")) {
    Response res{bhttp::status::bad_request, 11};
    res.body() = "upgrade expected\n";
    res.prepare_payload();
    co_await ex.write(res);
    co_return;
  }
  ex.markResponded();
  ex.closeAfter();
  // An upgraded session may sit idle for as long as it likes, so the stream's deadline is lifted
  // before the echo loop begins.
  ex.stream().expires_never();
  std::string_view head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(ex.stream(), asio::buffer(head), kTuple);
  ++o->sessions;
  std::array<char, 4096> buf;
  while (!ec) {
    // Bytes that came together with the request head were read into the exchange's buffer and will
    // not be read from the socket again. They are echoed first, which keeps the order of the
    // stream: "early " before "ping".
    if (ex.buffer().size() > 0) {
      std::tie(ec, n) = co_await asio::async_write(ex.stream(), ex.buffer().data(), kTuple);
      ex.buffer().consume(ex.buffer().size());
      continue;
    }
    std::tie(ec, n) = co_await ex.stream().async_read_some(asio::buffer(buf), kTuple);
    if (!ec) std::tie(ec, n) = co_await asio::async_write(ex.stream(), asio::buffer(buf.data(), n), kTuple);
  }
  // Reached through any error, including the end of input that a visitor's half close causes.
  ++o->ended;
}

// An event stream: one event at once, the second only when released. release() lets go of every
// stream begun so far, not of later ones. Each handler looks at `released` every 10 ms: a cancel
// posted to its timer instead could run before the handler starts waiting, and the wait would then
// last its whole term.
struct StreamOrigin {
  std::atomic<int> started{0};
  std::atomic<int> released{0};
  std::atomic<bool> finished{false};
  std::shared_ptr<http::Server> server;
  ~StreamOrigin() {
    if (server) server->close();
  }

  // Stores how many streams have begun, and a stream goes on once this value is at least its own
  // number. With two begun, streams 1 and 2 continue while a third, numbered 3, waits for the next
  // call.
  void release() { released = started.load(); }
};

asio::awaitable<void> streamHandler(std::weak_ptr<StreamOrigin> weak, http::Exchange& ex) {
  auto o = weak.lock();
  if (!o) co_return;
  ex.markResponded();
  ex.closeAfter();
  const int number = ++o->started;
  asio::steady_timer gate(ex.stream().get_executor());
  // The answer's chunks are framed by hand. "b" is 11 in hexadecimal, the length of "data: one"
  // with its two line feeds, and the event below has the same length.
  std::string_view head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "b\r\ndata: one\n\n\r\n";
  auto [ec, n] = co_await asio::async_write(ex.stream(), asio::buffer(head), kTuple);
  if (ec) co_return;
  // At most 3000 waits of 10 ms, about 30 seconds, so a stream that no test releases still comes
  // to an end. It then sends its second event as if it had been released.
  for (int i = 0; i < 3000 && o->released < number; ++i) {
    gate.expires_after(10ms);
    co_await gate.async_wait(kTuple);
  }
  std::string_view tail = "b\r\ndata: two\n\n\r\n0\r\n\r\n";
  co_await asio::async_write(ex.stream(), asio::buffer(tail), kTuple);
  o->finished = true;
}

// Writes the given pieces one write after another, then closes: answers framed by hand.
struct ScriptedOrigin {
  // Read by the handler without a lock, so the pieces are put in place before the server starts to
  // listen.
  std::vector<std::string> pieces;
  std::shared_ptr<http::Server> server;
  ~ScriptedOrigin() {
    if (server) server->close();
  }
};

// Looks at nothing in the request. Ending the connection after the last piece is part of the
// script: an answer with neither a length nor chunks is complete only at the close.
asio::awaitable<void> scriptedHandler(std::weak_ptr<ScriptedOrigin> weak, http::Exchange& ex) {
  auto o = weak.lock();
  if (!o) co_return;
  ex.markResponded();
  ex.closeAfter();
  for (const auto& piece : o->pieces) {
    auto [ec, n] = co_await asio::async_write(ex.stream(), asio::buffer(piece), kTuple);
    if (ec) co_return;
  }
}

// Answers every request of a connection with the same pieces, a short pause between them so
// that they arrive apart, and keeps the connection unless `close` is set; records each request
// as it read it (method, target and fields in order).
struct RepeatingOrigin {
  std::vector<std::string> pieces;
  bool close = false;
  // The flags are read when a request arrives, so one set between two requests applies from the
  // next one on. SettingsChangeEndsAQuickRequestWaitingForItsOrigin uses this to have its first
  // request answered and its second held.
  bool stall = false;  // answers nothing, holding the connection until the gateway ends it
  bool dropLater = false;  // answers the first request of a connection only, and drops it at the next
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> ended{0};  // connections that ended while stalled
  std::shared_ptr<http::Server> server;
  ~RepeatingOrigin() {
    if (server) server->close();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

asio::awaitable<void> repeatingHandler(std::weak_ptr<RepeatingOrigin> weak, http::Exchange& ex) {
  auto o = weak.lock();
  if (!o) co_return;
  // Flattens the request into one string, with the method and target on the first line and then a
  // line for each field. Two requests can then be compared whole, order and values included.
  std::string request = std::string(ex.request().method_string()) + " " + std::string(ex.request().target()) + "\n";
  for (const auto& f : ex.request()) request += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
  {
    // Recorded before the handler decides whether to answer, so dropped and stalled requests are
    // in the list as well.
    std::lock_guard lock(o->mu);
    o->seen.push_back(std::move(request));
  }
  ex.markResponded();
  if (o->close) ex.closeAfter();
  // State that lasts from one request of a connection to the next. It is empty at the first
  // request and set below, which is how dropLater recognizes a connection that has already been
  // served.
  auto& served = ex.handlerState();
  if (o->dropLater && served) {
    ex.closeAfter();
    co_return;
  }
  served = std::make_shared<bool>(true);
  asio::steady_timer pause(ex.stream().get_executor());
  if (o->stall) {
    char byte;
    // The tests send nothing more on a stalled connection, so this read completes when the gateway
    // ends it, and `ended` then counts it.
    co_await ex.stream().socket().async_read_some(asio::buffer(&byte, 1), kTuple);  // ends with the connection
    ++o->ended;
    ex.closeAfter();
    co_return;
  }
  for (std::size_t i = 0; i < o->pieces.size(); ++i) {
    // The pause falls between pieces and not before the first. Written back to back, the pieces
    // could reach the gateway in a single read, and the split a case describes would not be
    // exercised.
    if (i > 0) {
      pause.expires_after(20ms);
      co_await pause.async_wait(kTuple);
    }
    auto [ec, n] = co_await asio::async_write(ex.stream(), asio::buffer(o->pieces[i]), kTuple);
    if (ec) co_return;
  }
}

// Answers 413 as soon as it has a request's head and closes without reading the body, as
// servers with an upload limit do.
// With `linger`, it keeps the connection open afterwards, reading nothing more, as a busy or
// careless server might.
asio::awaitable<void> earlyAnswerHandler(http::Exchange& ex, bool linger) {
  Response res{bhttp::status::payload_too_large, 11};
  // Announces the close in the head, so the gateway learns from the answer itself that this
  // connection will take no further request.
  res.set(bhttp::field::connection, "close");
  res.body() = "too large\n";
  res.prepare_payload();
  co_await ex.write(res);
  if (!linger) co_return;
  // Three times the client's deadline of ten seconds, so a gateway that waited for the origin to
  // hang up before passing the answer on would fail the test.
  asio::steady_timer wait(ex.stream().get_executor(), 30s);
  co_await wait.async_wait(kTuple);
}

// ---- TLS origins ----

struct Certificate {
  std::string certPem, keyPem;
};

// Copies the text out, because BIO_get_mem_data points into memory that belongs to the BIO and
// goes away with it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate (its own trust anchor) for one DNS name and one IP address.
Certificate selfSigned(const std::string& dnsName, const std::string& ip) {
  // Builds and signs the certificate in memory, so the tests need no key files. The same key is
  // both the subject's and the signer's.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version numbers in a certificate count from zero, so 2 stands for version 3, the one that can
  // carry the extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4711);
  // Valid from an hour ago until a day from now, so a small step of the clock during the run does
  // not make it invalid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dnsName.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, which lets the certificate serve as its own anchor once
  // it is listed as trusted.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  std::string san = "DNS:" + dnsName + ",IP:" + ip;
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // The signature covers everything set above, so it has to come last: a field or extension
  // changed afterwards would make it invalid.
  X509_sign(x, key, EVP_sha256());
  BIO* certBio = BIO_new(BIO_s_mem());
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, x);
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  // The texts are copied out here, before the two BIOs that hold them are freed.
  Certificate c{bioText(certBio), bioText(keyBio)};
  BIO_free(certBio);
  BIO_free(keyBio);
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// Answers "secure hello" over TLS to whoever completes the handshake.
struct TlsOrigin {
  // Listens as soon as it is constructed, on a loopback port the system chooses. Connections can
  // therefore queue up before run() is spawned, and `port` is read back once the bind has settled
  // it.
  TlsOrigin(asio::io_context& io, const Certificate& cert) : ctx(ssl::context::tls_server), acceptor(io) {
    ctx.use_certificate_chain(asio::buffer(cert.certPem));
    ctx.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }
  ~TlsOrigin() {
    error_code ignored;
    acceptor.close(ignored);
  }
  // Takes the shared pointer by value, as answer() does. The coroutine frames then keep the
  // acceptor and the TLS context alive however early the test lets go of its own pointer.
  static asio::awaitable<void> run(std::shared_ptr<TlsOrigin> self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor.async_accept(kTuple);
      if (ec) co_return;
      // A coroutine for each connection, so a slow or failing handshake does not keep the next
      // visitor from being accepted.
      asio::co_spawn(self->acceptor.get_executor(), answer(self, std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> answer(std::shared_ptr<TlsOrigin> self, tcp::socket sock) {
    ssl::stream<tcp::socket> s(std::move(sock), self->ctx);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
    if (hec) co_return;
    // Counted after the handshake and before the request is read. A gateway that turns the
    // certificate down leaves it at zero, which proves that no request was sent to an origin it
    // does not trust.
    ++self->served;
    beast::flat_buffer buf;
    Request req;
    auto [rec, n] = co_await bhttp::async_read(s, buf, req, kTuple);
    if (rec) co_return;
    Response res{bhttp::status::ok, 11};
    res.set(bhttp::field::connection, "close");
    res.body() = "secure hello\n";
    res.prepare_payload();
    co_await bhttp::async_write(s, res, kTuple);
  }

  ssl::context ctx;
  tcp::acceptor acceptor;
  unsigned short port = 0;
  std::atomic<int> served{0};
};

// ---- fixture ----

class GatewayTest : public ::testing::Test {
 protected:
  asio::io_context& io() { return runtime_.context(); }

  // An origin server whose handler sees the origin's state through a weak pointer.
  template <class O>
  std::shared_ptr<O> listening(std::shared_ptr<O> o, asio::awaitable<void> (*handler)(std::weak_ptr<O>, http::Exchange&)) {
    // The lambda is not a coroutine itself. It passes the weak pointer and the function on by
    // value, so nothing the handler's frame uses lives in the lambda's captures.
    auto s = http::Server::listen(io(), {}, [w = std::weak_ptr(o), handler](http::Exchange& ex) { return handler(w, ex); });
    EXPECT_TRUE(s.ok());
    if (s.ok()) o->server = *s;
    return o;
  }
  std::shared_ptr<RecordingOrigin> recordingOrigin() { return listening(std::make_shared<RecordingOrigin>(), recordingHandler); }
  std::shared_ptr<ScriptedOrigin> scriptedOrigin(std::vector<std::string> pieces) {
    auto o = std::make_shared<ScriptedOrigin>();
    // The pieces are set before listening() starts the server, since the handler reads them
    // without a lock.
    o->pieces = std::move(pieces);
    return listening(std::move(o), scriptedHandler);
  }
  std::shared_ptr<RepeatingOrigin> repeatingOrigin(std::vector<std::string> pieces) {
    auto o = std::make_shared<RepeatingOrigin>();
    o->pieces = std::move(pieces);
    return listening(std::move(o), repeatingHandler);
  }
  std::shared_ptr<StreamOrigin> streamOrigin() { return listening(std::make_shared<StreamOrigin>(), streamHandler); }
  std::shared_ptr<EchoOrigin> echoOrigin() { return listening(std::make_shared<EchoOrigin>(), echoHandler); }

  std::shared_ptr<Gateway> gateway(const std::string& target, const AuthConfig& auth = {},
                                   const GatewayOptions& options = {}) {
    // A failure is reported with its message and gives a null pointer. Without further arguments
    // the gateway asks for no credentials and runs with the default limits.
    auto g = Gateway::create(io(), target, auth, options);
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().message);
    return g.ok() ? *g : nullptr;
  }

  // Goes through applyAuthRules like a real settings change, so the salt and digest in the result
  // are genuine and match what the gateway will check against.
  static AuthConfig settings(bool enabled, const std::string& user, const std::string& password) {
    auto r = applyAuthRules(AuthConfig{}, enabled, user, password);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : AuthConfig{};
  }

  // Two I/O threads, so handlers run at the same time as each other and as the test body. As a
  // member of the fixture the runtime outlives the gateways and origins that are local to a test,
  // and their closing still finds it running.
  http::IoRuntime runtime_{2};
};

std::string targetOf(const std::shared_ptr<http::Server>& s, std::string_view path = "") {
  return "http://" + s->address() + std::string(path);
}

// Moves on by one character after a match, so overlapping ones count as well: "aa" occurs twice in
// "aaa".
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Sends a POST whose body is itself a request and expects one answer of `status`, then the
// close: a body left unread must never be taken for the next request.
void expectOneAnswerThenClose(const std::string& address, int status) {
  // A complete request of 35 bytes, sent as the body of the POST. If the gateway answered without
  // reading it and kept the connection, these bytes would be parsed as the next request and get an
  // answer of their own.
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  Client client(address);
  client.writeRaw("POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner);
  EXPECT_FALSE(client.readUntil("\r\n\r\nHTTP/1.1")) << client.raw;  // ends at the close
  EXPECT_TRUE(client.raw.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << client.raw;
  // A second answer would follow the first one's body directly, with no blank line between, where
  // the search above does not match it. Counting the status lines finds it in either place.
  EXPECT_EQ(occurrences(client.raw, "HTTP/1.1 "), 1u) << client.raw;
  EXPECT_TRUE(client.peerClosed());
}

// ---- settings ----

TEST(AuthRules, SettingsChanges) {
  const std::string tooLong = "Use a username without colons or line breaks (up to 128 bytes) and a password up to 1024 bytes";
  const std::string unset = "Set a username and password before enabling authentication";
  const std::string shortPw = "Use a password of at least 8 characters";
  // A configuration with a password already in place, the starting point for the cases that
  // disable, enable again or change it.
  auto stored = applyAuthRules(AuthConfig{}, true, "alice", "correct horse");
  ASSERT_TRUE(stored.ok());

  struct Case {
    const char* name;
    AuthConfig current;
    bool enabled;
    std::string username, password;
    std::string error;  // empty: accepted
    std::string wantUser;
  };
  // The least password length is counted in characters and the greatest in bytes. Six two-byte
  // letters and the euro sign make 15 bytes but 7 characters and are refused; one more four-byte
  // character makes 8 and is accepted. A user name with a line break is refused even while
  // disabling.
  const std::vector<Case> cases = {
      {"enable without any password", {}, true, "alice", "", unset, ""},
      {"enable without username", {}, true, "", "password123", unset, ""},
      {"enable with a blank username", {}, true, "   ", "password123", unset, ""},
      {"colon in username", {}, true, "a:b", "password123", tooLong, ""},
      {"line feed in username", {}, true, "a\nb", "password123", tooLong, ""},
      {"carriage return in username", {}, false, "a\rb", "", tooLong, ""},
      {"129-byte username", {}, true, std::string(129, 'u'), "password123", tooLong, ""},
      {"128-byte username", {}, true, std::string(128, 'u'), "password123", "", std::string(128, 'u')},
      {"1025-byte password", {}, true, "alice", std::string(1025, 'p'), tooLong, ""},
      {"1024-byte password", {}, true, "alice", std::string(1024, 'p'), "", "alice"},
      {"7 multi-byte characters", {}, true, "alice", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC", shortPw, ""},
      {"8 multi-byte characters", {}, true, "alice", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91", "", "alice"},
      {"short password while disabling", *stored, false, "alice", "short", shortPw, ""},
      {"blanks around the username are trimmed", {}, true, "  bob \t", "password123", "", "bob"},
      {"enable again with the stored password", *stored, true, "carol", "", "", "carol"},
      {"disable with an empty username", *stored, false, "", "", "", ""},
      {"disable without any password", {}, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = applyAuthRules(c.current, c.enabled, c.username, c.password);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
      // There is no configuration to look at after an error, so the checks below are for accepted
      // rows.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->view.enabled, c.enabled);
    EXPECT_EQ(r->view.username, c.wantUser);
    // An empty password in a change means "keep what is stored", even when nothing is stored.
    if (c.password.empty()) {
      // The stored password stays exactly as it was.
      EXPECT_EQ(r->view.hasPassword, c.current.view.hasPassword);
      EXPECT_EQ(r->salt, c.current.salt);
      EXPECT_EQ(r->password, c.current.password);
    } else {
      EXPECT_TRUE(r->view.hasPassword);
      // An all-zero salt would mean that none had been drawn. The digest is then computed again
      // from the returned salt, which ties the two fields together.
      EXPECT_NE(r->salt, Bytes32{});
      EXPECT_EQ(r->password, passwordDigest(r->salt, c.password));
    }
  }
}

TEST(AuthRules, NewPasswordGetsNewSaltAndIsNotTrimmed) {
  auto a = applyAuthRules(AuthConfig{}, true, "alice", " spaced out ");
  auto b = applyAuthRules(AuthConfig{}, true, "alice", " spaced out ");
  ASSERT_TRUE(a.ok() && b.ok());
  // Equal passwords must not give equal digests, so a digest can be checked only together with the
  // salt in its own configuration.
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->password, b->password);
  EXPECT_TRUE(credentialsMatch(*a, {"alice", " spaced out "}));
  // The blanks belong to the password. Only the user name is trimmed in a settings change.
  EXPECT_FALSE(credentialsMatch(*a, {"alice", "spaced out"}));
}

TEST(AuthRules, CreationSettings) {
  // With authentication off the other two fields are ignored: "x" is far too short for a password,
  // yet there is no error and nothing is stored.
  auto off = configuration({false, "alice", "x"});
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, AuthConfig{});
  auto bad = configuration({true, "alice", ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Set a username and password before enabling authentication");
  auto on = configuration({true, " alice ", "password123"});
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(on->view.enabled);
  EXPECT_EQ(on->view.username, "alice");
  EXPECT_TRUE(credentialsMatch(*on, {"alice", "password123"}));
}

TEST(AuthRules, ViewAsJson) {
  // The keys are compared in their written order, which an ordered_json keeps; a plain json object
  // would sort them.
  nlohmann::ordered_json j = AuthView{true, "alice", true};
  EXPECT_EQ(j.dump(), R"({"enabled":true,"username":"alice","hasPassword":true})");
}

TEST(AuthRules, BasicCredentials) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The scheme is matched in any letter case and the text is split at its first colon, so
  // "pw:with:colons" stays whole. A lone ":" is valid and gives two empty strings, which differs
  // from having no credentials at all.
  const std::vector<Case> cases = {
      {basic("alice", "pw:with:colons"), std::pair{"alice", "pw:with:colons"}},
      {"basic " + base64("alice:pw"), std::pair{"alice", "pw"}},
      {"BASIC " + base64(":"), std::pair{"", ""}},
      {"Basic " + base64("no colon"), std::nullopt},
      {"Basic !!!!", std::nullopt},
      {"Basic YWxpY2U6cHc", std::nullopt},  // padding missing
      {"Bearer " + base64("alice:pw"), std::nullopt},
      {"Basic", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = parseBasicCredentials(c.header);
    // Both have to be present or both absent, and the test stops here otherwise. The reads of
    // `want` below thus cannot meet an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->username, c.want->first);
      EXPECT_EQ(got->password, c.want->second);
    }
  }
}

TEST_F(GatewayTest, SetAuthChangesNothingOnError) {
  // A detached gateway has no target and counts as closed from the start, but its settings can be
  // changed and read like those of a running one.
  auto g = Gateway::detached(settings(true, "alice", "password123"));
  auto before = g->authSnapshot();
  auto st = g->setAuth(true, "bob", "short");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Use a password of at least 8 characters");
  EXPECT_EQ(g->authSnapshot(), before);
  // Off and on again without naming a password: the digest from the beginning is still there, so
  // the owner need not type it a second time.
  ASSERT_TRUE(g->setAuth(false, "", "").ok());
  ASSERT_TRUE(g->setAuth(true, "alice", "").ok());
  EXPECT_EQ(g->authSnapshot().password, before.password);
  EXPECT_TRUE(g->closed());
  EXPECT_EQ(g->snapshot().visitors, 0);
  EXPECT_EQ(g->snapshot().auth, (AuthView{true, "alice", true}));
}

// ---- authentication through the gateway ----

TEST_F(GatewayTest, BasicAuthentication) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server), settings(true, "Alice", "correct horse"));
  const std::string right = basic("Alice", "correct horse");
  struct Case {
    const char* name;
    std::vector<std::string> authorization;  // one field each
    int status;
  };
  // Fields of other schemes are passed over, but all Basic fields have to be right. A right one
  // followed by a wrong one is refused, and so is the reverse, whereas the same right one twice is
  // accepted. Unlike in the settings, blanks around the name are not trimmed here and letter case
  // counts.
  const std::vector<Case> cases = {
      {"no credentials", {}, 401},
      {"wrong password", {basic("Alice", "wrong horse")}, 401},
      {"username in other letter case", {basic("alice", "correct horse")}, 401},
      {"username with a leading blank", {basic(" Alice", "correct horse")}, 401},
      {"username with a trailing blank", {basic("Alice ", "correct horse")}, 401},
      {"password with a trailing blank", {basic("Alice", "correct horse ")}, 401},
      {"bearer token", {"Bearer abc"}, 401},
      {"malformed credentials", {"Basic ???"}, 401},
      {"right credentials", {right}, 200},
      {"right credentials, scheme in lower case", {"basic " + base64("Alice:correct horse")}, 200},
      {"right credentials after a bearer token", {"Bearer abc", right}, 200},
      {"right credentials, then wrong ones", {right, basic("Alice", "wrong horse")}, 401},
      {"wrong credentials, then right ones", {basic("Alice", "wrong horse"), right}, 401},
      {"right credentials, then a tab-separated Basic", {right, "Basic\t" + base64("Alice:wrong")}, 401},
      {"right credentials twice", {right, right}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row, so no row profits from credentials that an earlier one was
    // admitted with.
    Client client(g->address());
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& a : c.authorization) headers.emplace_back("Authorization", a);
    std::size_t before = origin->requests();
    auto res = client.get("/private", headers);
    ASSERT_FALSE(client.lastError) << client.lastError.message();
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 401) {
      EXPECT_EQ(res[bhttp::field::www_authenticate], kRealm);
      EXPECT_EQ(res[bhttp::field::cache_control], "no-store");
      EXPECT_EQ(res.body(), "Authentication required\n");
      // A refused request must stop at the gateway; the origin's count shows that it saw nothing
      // of it.
      EXPECT_EQ(origin->requests(), before);
    } else {
      EXPECT_EQ(res.body(), "hello\n");
      // Accepted credentials were meant for the gateway and are taken out before the request goes
      // on.
      EXPECT_EQ(origin->last().count("Authorization"), 0);
    }
  }
}

// A kept-alive connection may carry the requests of several visitors (a connector multiplexes
// them): the value it was admitted with before lets no other value through.
TEST_F(GatewayTest, EveryRequestOfAKeptAliveConnectionIsChecked) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server), settings(true, "Alice", "correct horse"));
  const std::string right = basic("Alice", "correct horse");
  struct Step {
    const char* name;
    std::vector<std::string> authorization;
    int status;
  };
  // All steps share one connection. The wrong password of the same length differs from the right
  // one in its last letter alone, so a comparison by length or by prefix with the remembered value
  // would let it through.
  const std::vector<Step> steps = {
      {"right credentials", {right}, 200},
      {"again", {right}, 200},
      {"wrong password of the same length", {basic("Alice", "correct horsf")}, 401},
      {"wrong password of another length", {basic("Alice", "correct")}, 401},
      {"none", {}, 401},
      {"the right value, then a wrong one", {right, basic("Alice", "wrong horse")}, 401},
      {"the right value in another letter case of the scheme", {"basic " + base64("Alice:correct horse")}, 200},
      {"right credentials once more", {right}, 200},
  };
  Client client(g->address());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& a : step.authorization) headers.emplace_back("Authorization", a);
    auto res = client.get("/private", headers);
    ASSERT_FALSE(client.lastError) << client.lastError.message();
    EXPECT_EQ(res.result_int(), step.status);
  }
  // A refusal does not cost the visitor its connection when the request had no body left to read.
  // Compare expectOneAnswerThenClose, where one is left.
  EXPECT_FALSE(client.peerClosed());
}

TEST_F(GatewayTest, ConnectionMemoIsStaleAfterSettingsChange) {
  // Nothing is sent to this target: the test calls admit() directly and passes the memo that a
  // connection would otherwise keep.
  auto g = gateway("http://127.0.0.1:9", settings(true, "alice", "password123"));
  const std::string old = basic("alice", "password123"), fresh = basic("alice", "password456");
  Gateway::ConnectionMemo memo;
  auto admit = [&](const std::string& value) {
    // The view has a name so that the span below can point at it for the length of the call. An
    // empty value makes a span of no elements, a request without any Authorization field.
    std::string_view v = value;
    return g->admit(std::span(&v, value.empty() ? 0 : 1), "", Gateway::Clock::now(), &memo);
  };
  using Outcome = Gateway::Admission::Outcome;
  EXPECT_EQ(admit(old).outcome, Outcome::pass);
  EXPECT_EQ(admit(old).outcome, Outcome::pass);
  ASSERT_TRUE(g->setAuth(true, "alice", "password456").ok());
  // The memo still holds the value that passed under the former password. It must not outlive the
  // change, so the old credentials are checked afresh and refused.
  EXPECT_EQ(admit(old).outcome, Outcome::unauthorized);
  EXPECT_EQ(admit(fresh).outcome, Outcome::pass);
  ASSERT_TRUE(g->setAuth(false, "alice", "").ok());
  EXPECT_EQ(admit("").outcome, Outcome::pass);
  // Authentication is off but a password is still stored, so Basic credentials are let in and
  // marked for removal before the origin.
  EXPECT_EQ(admit(fresh).strip, Gateway::Admission::Strip::basic);
  g->close();
  EXPECT_EQ(admit(fresh).outcome, Outcome::stopped);
}

TEST_F(GatewayTest, VisitorSeenAgainOnItsConnectionIsRecordedOncePerInterval) {
  auto g = gateway("http://127.0.0.1:9");
  Gateway::ConnectionMemo memo;
  auto now = Gateway::Clock::now();
  auto admit = [&](std::string_view ip, Gateway::Clock::time_point at) { g->admit({}, ip, at, &memo); };
  // The times are handed in, so the test need not wait. This visit lies 300.5 seconds back, just
  // past the 300 seconds for which a visitor counts.
  admit("203.0.113.7", now - 300s - 500ms);  // just out of the window
  // Within the interval: not recorded again, so the visit still reads as out of the window.
  admit("203.0.113.7", now - 299s - 600ms);
  // The second visit, 299.6 seconds back, would count if it had been recorded. It came 0.9 seconds
  // after the first on the same connection, within the interval, so the table still holds the
  // older time.
  EXPECT_EQ(g->snapshot().visitors, 0);
  admit("203.0.113.7", now - 200s);
  EXPECT_EQ(g->snapshot().visitors, 1);
  admit("203.0.113.8", now - 900ms);  // another visitor on the same connection
  admit("203.0.113.7", now - 800ms);
  // Both addresses count once. Going back to the first after another visitor on the same
  // connection adds no third entry.
  EXPECT_EQ(g->snapshot().visitors, 2);
}

TEST_F(GatewayTest, StoredPasswordKeepsBasicCredentialsFromTheOrigin) {
  auto origin = recordingOrigin();
  AuthConfig off = settings(true, "alice", "password123");
  // Turns the check off and leaves the password in place, the state after a user disables
  // authentication.
  off.view.enabled = false;
  auto g = gateway(targetOf(origin->server), off);
  const std::string password = basic("alice", "password123");
  struct Case {
    std::vector<std::string> sent;  // one Authorization field each
    std::vector<std::string> reaching;
  };
  // Withholding goes by the scheme and not by whether the credentials are right or even readable:
  // "Basic" alone and "bAsIc whatever" are held back. "Basicish" is a different word and passes.
  const std::vector<Case> cases = {
      {{password}, {}},
      {{"bAsIc whatever"}, {}},
      {{"Basic"}, {}},
      {{"Basic\t" + base64("alice:password123")}, {}},
      {{"Bearer token-123"}, {"Bearer token-123"}},
      {{"Basicish abc"}, {"Basicish abc"}},
      // Every Basic field is withheld, wherever it stands; the others go on in their order.
      {{"Bearer abc", password}, {"Bearer abc"}},
      {{password, "Bearer abc", "basic " + base64("x:y"), "Token t"}, {"Bearer abc", "Token t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.back());
    Client client(g->address());
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& a : c.sent) headers.emplace_back("Authorization", a);
    auto res = client.get("/", headers);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(origin->last().values("Authorization"), c.reaching);
  }

  // Without a stored password, Basic credentials are the application's own business.
  auto plain = gateway(targetOf(origin->server));
  Client client(plain->address());
  client.get("/", {{"Authorization", basic("alice", "password123")}});
  EXPECT_EQ(origin->last().header("Authorization").value_or("<none>"), basic("alice", "password123"));
}

// ---- forwarding ----

TEST(ProxyTarget, JoinsPathsAndQueries) {
  struct Case {
    std::string origin, request, want;
  };
  // The origin's query comes first and the two are joined with "&"; an empty one adds nothing, so
  // "/a?" gives "/base/a". In "/..%2F..%2fsecret" both dot segments go and the last encoded slash
  // stays, giving "/base/%2fsecret". "%252e" is left alone because a single round of decoding
  // makes it "%2e" and not a dot.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3000", "/a?b=1", "/a?b=1"},
      {"http://127.0.0.1:3000", "/", "/"},
      {"http://h/base", "/a", "/base/a"},
      {"http://h/base/", "/a", "/base/a"},
      {"http://h/base/", "/", "/base/"},
      {"http://h/base", "/", "/base/"},
      {"http://h/base?x=1", "/a?y=2", "/base/a?x=1&y=2"},
      {"http://h/base?x=1", "/a", "/base/a?x=1"},
      {"http://h/base", "/a?y=2", "/base/a?y=2"},
      {"http://h/base", "/a?", "/base/a"},
      {"http://h/?x=1", "/?y=2", "/?x=1&y=2"},
      {"http://h/base#frag", "/a", "/base/a"},
      {"http://h/p%20q", "/a%2Fb", "/p%20q/a%2Fb"},
      {"http://h/p", "http://public.example/a?q", "/p/a?q"},
      {"http://h/p", "*", "/p/*"},
      // Dot segments resolve before the join, also percent-encoded and between encoded or
      // backward slashes: nothing outside the origin's path can be asked for.
      {"http://h/base", "/../../secret", "/base/secret"},
      {"http://h/base", "/a/../../secret?x", "/base/secret?x"},
      {"http://h/base", "/%2e%2e/%2E%2e/secret", "/base/secret"},
      {"http://h/base", "/.%2e/secret", "/base/secret"},
      {"http://h/base", "/..%2F..%2fsecret", "/base/%2fsecret"},
      {"http://h/base", "/..%5C..%5csecret", "/base/%5csecret"},
      {"http://h/base", "/..\\..\\secret", "/base/\\secret"},
      {"http://h/base", "/a/./b/.", "/base/a/b/"},
      {"http://h/base", "/a/b/..", "/base/a/"},
      {"http://h/base", "/..", "/base/"},
      {"http://h/base", "/a/%2e", "/base/a/"},
      {"http://h/base/", "/x/../y", "/base/y"},
      {"http://h", "/a/../../etc/passwd", "/etc/passwd"},
      // Not dot segments: these stay as they are.
      {"http://h/base", "/.../a", "/base/.../a"},
      {"http://h/base", "/.well-known/a..b", "/base/.well-known/a..b"},
      {"http://h/base", "/a%2e%2ex/%252e%252e", "/base/a%2e%2ex/%252e%252e"},
      {"http://h/base", "/a//b", "/base/a//b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " + " + c.request);
    auto o = http::parseOrigin(c.origin);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(http::joinTarget(*o, c.request), c.want);
  }
}

TEST(ProxyTarget, ParsesOrigins) {
  struct Case {
    std::string url;
    bool ok;
    // The defaults let the refused rows stop after the URL and `false`.
    bool tls = false;
    std::string host, authority;
    unsigned short port = 0;
  };
  // `host` loses the brackets of an IPv6 address, as a connect needs it, while `authority` keeps
  // them along with the port as written. Without a port the scheme decides: 443 for https and 80
  // for http. User names, port 0 and ports past 65535 are refused.
  const std::vector<Case> cases = {
      {"http://localhost:3000", true, false, "localhost", "localhost:3000", 3000},
      {"HTTPS://[::1]:8443/x", true, true, "::1", "[::1]:8443", 8443},
      {"https://127.0.0.1", true, true, "127.0.0.1", "127.0.0.1", 443},
      {"http://localhost/app?x=1", true, false, "localhost", "localhost", 80},
      {"ftp://localhost", false},
      {"localhost:3000", false},
      {"http://", false},
      {"http://:3000", false},
      {"http://user:pw@localhost:3000", false},
      {"http://localhost:0", false},
      {"http://localhost:65536", false},
      {"http://localhost:30x", false},
      {"http://[::1", false},
      {"http://local host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = http::parseOrigin(c.url);
    ASSERT_EQ(o.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(o.error().message, "The target address is not a valid http or https URL");
      continue;
    }
    EXPECT_EQ(o->tls, c.tls);
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->authority, c.authority);
    EXPECT_EQ(o->port, c.port);
  }
}

TEST_F(GatewayTest, InvalidTargetIsRefused) {
  // The result is refused before anything listens, with the message that parseOrigin gives.
  auto g = Gateway::create(io(), "ftp://localhost:21", {});
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message, "The target address is not a valid http or https URL");
}

TEST_F(GatewayTest, RequestReachesTheTargetPathWithItsHost) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server, "/app?mode=x"));
  Client client(g->address());
  auto res = client.get("/page?id=7", {{"Host", "visitor.example"}});
  EXPECT_EQ(res.result_int(), 200);
  auto seen = origin->last();
  // The target's path "/app" goes before "/page", and its query before the visitor's, so "mode=x"
  // comes ahead of "id=7".
  EXPECT_EQ(seen.target, "/app/page?mode=x&id=7");
  // The origin sees its own address as Host, not the visitor's name for the site; that one travels
  // in X-Forwarded-Host.
  EXPECT_EQ(seen.header("Host").value_or(""), origin->server->address());
  EXPECT_EQ(seen.count("Host"), 1);
}

TEST_F(GatewayTest, ForwardingHeaders) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server));
  struct Case {
    std::optional<std::string> connectingIP;
    std::optional<std::string> forwardedFor;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"not-an-address", std::nullopt},
      {"203.0.113.7, 10.0.0.1", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"255.255.255.255", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.0"},
      {"1.2.3.256", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1234.1.1.1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connectingIP.value_or("<none>"));
    Client client(g->address());
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "abc.trycloudflare.com"},   {"X-Forwarded-For", "6.6.6.6"},
        {"X-Forwarded-Host", "evil.example"}, {"X-Forwarded-Proto", "http"},
        {"Forwarded", "for=6.6.6.6"},
    };
    if (c.connectingIP) headers.emplace_back("CF-Connecting-IP", *c.connectingIP);
    auto res = client.get("/", headers);
    ASSERT_EQ(res.result_int(), 200);
    auto seen = origin->last();
    EXPECT_EQ(seen.header("X-Forwarded-For"), c.forwardedFor);
    EXPECT_LE(seen.count("X-Forwarded-For"), 1);
    EXPECT_EQ(seen.header("X-Forwarded-Host").value_or(""), "abc.trycloudflare.com");
    EXPECT_EQ(seen.count("X-Forwarded-Host"), 1);
    // The visitor claimed "http". The gateway puts its own value in place of the claim, and the
    // count below shows that the two do not stand side by side.
    EXPECT_EQ(seen.header("X-Forwarded-Proto").value_or(""), "https");
    EXPECT_EQ(seen.count("X-Forwarded-Proto"), 1);
    EXPECT_FALSE(seen.header("Forwarded").has_value());
  }
}

TEST_F(GatewayTest, HopByHopHeadersStayOnTheirHop) {
  auto origin = recordingOrigin();
  // The Connection field names another field that is meant for this hop alone, so the gateway has
  // to read its value to know what else to drop. The visitor's request below does the same in the
  // other direction.
  origin->extraHeaders = {{"Connection", "X-Origin-Private"}, {"X-Origin-Private", "1"}, {"Keep-Alive", "timeout=5"},
                          {"X-Origin-Public", "2"}};
  auto g = gateway(targetOf(origin->server));
  Client client(g->address());
  auto res = client.get("/", {{"Connection", "keep-alive, X-Visitor-Private"},
                              {"X-Visitor-Private", "1"},
                              {"Keep-Alive", "timeout=5"},
                              {"Proxy-Authorization", "Basic abc"},
                              {"TE", "trailers"},
                              {"X-Visitor-Public", "2"}});
  EXPECT_EQ(res.result_int(), 200);
  auto seen = origin->last();
  // Fields that belong to the hop by definition are checked together with the one that Connection
  // named. Connection itself must be gone too.
  for (auto name : {"X-Visitor-Private", "Keep-Alive", "Proxy-Authorization", "TE", "Connection"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(seen.header(name).has_value());
  }
  EXPECT_EQ(seen.header("X-Visitor-Public").value_or(""), "2");
  EXPECT_EQ(res.count("X-Origin-Private"), 0u);
  EXPECT_EQ(res.count(bhttp::field::keep_alive), 0u);
  EXPECT_EQ(res["X-Origin-Public"], "2");
}

TEST_F(GatewayTest, AnswersAreNeverCached) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server));
  struct Case {
    std::optional<std::string> originCacheControl;
    std::string want;
  };
  // The origin's directives are replaced, with one exception: no-transform is kept, whatever its
  // letter case, because it restricts caches further and does not loosen anything.
  const std::vector<Case> cases = {
      {"public, max-age=600", "private, no-store"},
      {std::nullopt, "private, no-store"},
      {"no-transform", "private, no-store, no-transform"},
      {"public, No-Transform", "private, no-store, no-transform"},
      {"max-age=60, immutable", "private, no-store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.originCacheControl.value_or("<none>"));
    Client client(g->address());
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.originCacheControl) headers.emplace_back("X-Answer-Cache-Control", *c.originCacheControl);
    auto res = client.get("/", headers);
    EXPECT_EQ(res.result_int(), 200);
    // One field in all: the origin's own must not remain beside the gateway's, where a cache might
    // follow the looser of the two.
    EXPECT_EQ(res.count(bhttp::field::cache_control), 1u);
    EXPECT_EQ(res[bhttp::field::cache_control], c.want);
  }
}

// ---- origins that fail ----

TEST_F(GatewayTest, RefusingOriginGives502) {
  unsigned short port;
  {
    // Binds to a free port just to learn its number. The acceptor closes at the end of this block,
    // so a later connection to that port is refused at once instead of timing out.
    tcp::acceptor a(io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto g = gateway("http://127.0.0.1:" + std::to_string(port));
  Client client(g->address());
  auto res = client.get("/");
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_EQ(res.body(), kUnavailable);
  EXPECT_EQ(res[bhttp::field::cache_control], "private, no-store");
}

TEST_F(GatewayTest, UntrustedHttpsOriginGives502) {
  // The certificate names both hosts tried below, so the one thing wrong with it is that nobody
  // has declared it trusted.
  auto tls = std::make_shared<TlsOrigin>(io(), selfSigned("localhost", "127.0.0.1"));
  asio::co_spawn(io(), TlsOrigin::run(tls), asio::detached);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto g = gateway("https://" + host + ":" + std::to_string(tls->port));
    Client client(g->address());
    auto res = client.get("/");
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_EQ(res.body(), kUnavailable);
    EXPECT_EQ(res[bhttp::field::cache_control], "private, no-store");
  }
  EXPECT_EQ(tls->served, 0);
}

// The system's default verify paths honour SSL_CERT_FILE: that makes the test's own certificate
// a trusted one, so that host name verification is what remains to be shown.
class TrustedCertificate {
 public:
  // setenv copies the path, so the temporary string may go, but the file has to stay: the sandbox
  // must outlive the gateways that read it. The variable holds for the whole process.
  TrustedCertificate(const wl::test::Sandbox& box, const Certificate& c) {
    ::setenv("SSL_CERT_FILE", box.write("trusted.pem", c.certPem).c_str(), 1);
  }
  // Removed again so that tests run later in the same process do not trust this certificate.
  ~TrustedCertificate() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(GatewayTest, HttpsOriginIsVerifiedByName) {
  wl::test::Sandbox box;
  auto local = selfSigned("localhost", "127.0.0.1");
  auto other = selfSigned("other.example", "192.0.2.1");
  auto named = std::make_shared<TlsOrigin>(io(), local);
  auto misnamed = std::make_shared<TlsOrigin>(io(), other);
  asio::co_spawn(io(), TlsOrigin::run(named), asio::detached);
  asio::co_spawn(io(), TlsOrigin::run(misnamed), asio::detached);
  // Both certificates go into one trusted file. The refusals expected below can then come only
  // from the name check and not from missing trust. The key is left empty because the trust file
  // does not need it.
  TrustedCertificate trust(box, {local.certPem + other.certPem, ""});
  std::string port = std::to_string(named->port), otherPort = std::to_string(misnamed->port);
  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"https://localhost:" + port, 200},
      {"https://127.0.0.1:" + port, 200},
      // Trusted as well, but the certificate names neither this host nor this address.
      {"https://localhost:" + otherPort, 502},
      {"https://127.0.0.1:" + otherPort, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto g = gateway(c.target);
    Client client(g->address());
    auto res = client.get("/");
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.status == 200 ? "secure hello\n" : kUnavailable);
  }
}

// ---- lifecycle ----

TEST_F(GatewayTest, ClosedGatewayStopsRequests) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server));
  std::string address = g->address();
  EXPECT_EQ(g->admit({}, "", Gateway::Clock::now()).outcome, Gateway::Admission::Outcome::pass);
  // Left open and idle across the close, to show that a kept-alive connection ends as well and not
  // just the listening socket.
  Client open(address);
  EXPECT_EQ(open.get("/").result_int(), 200);
  g->close();
  // Closing twice must do no harm, since an owner may stop a gateway that has already been closed.
  g->close();
  EXPECT_TRUE(g->closed());
  EXPECT_EQ(g->admit({}, "", Gateway::Clock::now()).outcome, Gateway::Admission::Outcome::stopped);
  EXPECT_TRUE(wl::test::waitFor([&] { return open.peerClosed(); }));
  // Polled, as the listening socket need not be gone the moment close() returns. Each try connects
  // anew and passes once the connection is refused.
  EXPECT_TRUE(wl::test::waitFor([&] { return bool(Client(address).connectError()); }));
  EXPECT_EQ(g->snapshot().visitors, 0);
}

TEST_F(GatewayTest, SettingsChangeClosesKeptAliveConnections) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server));
  Client client(g->address());
  EXPECT_EQ(client.get("/").result_int(), 200);
  EXPECT_EQ(client.get("/").result_int(), 200);
  ASSERT_FALSE(client.peerClosed());
  ASSERT_TRUE(g->setAuth(true, "alice", "password123").ok());
  EXPECT_TRUE(wl::test::waitFor([&] { return client.peerClosed(); }));

  Client again(g->address());
  EXPECT_EQ(again.get("/").result_int(), 401);
  Client authorized(g->address());
  EXPECT_EQ(authorized.get("/", {{"Authorization", basic("alice", "password123")}}).result_int(), 200);
  // Applying the very settings already in force still ends the open connections: the cut follows
  // from the call and not from a difference in the settings.
  g->applyAuth(g->authSnapshot());
  EXPECT_TRUE(wl::test::waitFor([&] { return authorized.peerClosed(); }));
}

TEST_F(GatewayTest, UpgradedConnectionsPassBytesAndAreCutOnSettingsChange) {
  auto echo = echoOrigin();
  ASSERT_TRUE(echo->server);
  auto g = gateway(targetOf(echo->server));
  Client client(g->address());
  // Bytes sent along with the request head must not be lost.
  client.writeRaw("GET /ws HTTP/1.1\r\nHost: public.example\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly ");
  ASSERT_TRUE(client.readUntil("\r\n\r\n"));
  EXPECT_TRUE(client.raw.starts_with("HTTP/1.1 101 ")) << client.raw;
  EXPECT_NE(client.raw.find("Upgrade: echo\r\n"), std::string::npos) << client.raw;
  EXPECT_NE(client.raw.find("Connection: Upgrade\r\n"), std::string::npos) << client.raw;
  client.writeRaw("ping");
  // The two writes have to come back as one unbroken run. "early " travelled with the request
  // head, so it is lost or out of place if the gateway drops what its parser read past the head.
  EXPECT_TRUE(client.readUntil("early ping"));
  EXPECT_EQ(echo->sessions, 1);

  g->applyAuth(g->authSnapshot());
  EXPECT_TRUE(wl::test::waitFor([&] { return client.peerClosed(); }));
  // Cutting the visitor is half of the work; the connection to the origin has to end too, or the
  // echo loop would go on waiting.
  EXPECT_TRUE(wl::test::waitFor([&] { return echo->ended == 1; }));
}

TEST_F(GatewayTest, UpgradedConnectionEndsWhenTheVisitorFinishes) {
  auto echo = echoOrigin();
  ASSERT_TRUE(echo->server);
  auto g = gateway(targetOf(echo->server));
  Client client(g->address());
  client.writeRaw("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\n");
  ASSERT_TRUE(client.readUntil("\r\n\r\n"));
  client.writeRaw("last words");
  client.shutdownSend();
  // The half close reaches the origin, which finishes; the answer sent before still arrives.
  EXPECT_TRUE(client.readUntil("last words"));
  EXPECT_TRUE(wl::test::waitFor([&] { return echo->ended == 1; }));
  EXPECT_TRUE(wl::test::waitFor([&] { return client.peerClosed(); }));
}

TEST_F(GatewayTest, EventStreamArrivesAsItIsWritten) {
  auto origin = streamOrigin();
  ASSERT_TRUE(origin->server);
  auto g = gateway(targetOf(origin->server));
  Client client(g->address());
  client.writeRaw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.readUntil("data: one\n\n"));
  // The first event is with the visitor while the origin is still held before its second. A
  // gateway that gathered the whole answer before passing it on would fail here.
  EXPECT_FALSE(origin->finished);
  EXPECT_EQ(client.raw.find("data: two"), std::string::npos);
  EXPECT_NE(client.raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << client.raw;
  EXPECT_NE(client.raw.find("Cache-Control: private, no-store\r\n"), std::string::npos) << client.raw;
  origin->release();
  EXPECT_TRUE(client.readUntil("data: two\n\n\r\n0\r\n\r\n"));
  // The origin marks the end after its last write completes, which may be after the visitor
  // has the bytes.
  EXPECT_TRUE(wl::test::waitFor([&] { return origin->finished.load(); }));
}

// ---- bodies and connection reuse ----

TEST_F(GatewayTest, AnswerFramingIsRelayed) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int status;
    std::string body;
    std::string folded = "";  // the X-Folded value the visitor must get, if any
  };
  // The first row cuts inside a chunk's size line and inside its data, and its trailer must not
  // reach the visitor. A 101 to a request that asked for no upgrade becomes a 502, since the
  // visitor would otherwise take the bytes after it for another protocol. A folded line is joined
  // with a single blank.
  const std::vector<Case> cases = {
      {"chunks split anywhere, with extensions and trailers",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r", "\nhel", "lo\r\n", "6;ext=1\r\n world\r\n",
        "0\r\nX-Trailer: t\r\n\r\n"},
       200, "hello world"},
      {"length split from its head", {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab", "cd", "ef"}, 200, "abcdef"},
      {"head in pieces", {"HTTP/1.1 201 Cre", "ated\r\nContent-Len", "gth: 2\r\n\r\nok"}, 201, "ok"},
      {"ended by the close", {"HTTP/1.1 200 OK\r\n\r\n", "abc", "def"}, 200, "abcdef"},
      {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, 204, ""},
      {"folded field, start line apart",
       {"HTTP/1.1 200 OK\r\n", "X-Folded: a\r\n b\r\nContent-", "Length: 2\r\n\r\nok"}, 200, "ok", "a b"},
      {"switch that nobody asked for", {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"}, 502, kUnavailable},
      {"interim answer first", {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 200, "ok"},
      // Found by fuzzing: passed on, "099" became the status line "HTTP/1.1 99", which no client reads.
      {"status below 100", {"HTTP/1.1 099 Continue\r\nContent-Length: 2\r\n\r\nok"}, 502, kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto origin = scriptedOrigin(c.pieces);
    ASSERT_TRUE(origin->server);
    auto g = gateway(targetOf(origin->server));
    Client client(g->address());
    client.writeRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = client.receive();
    // The interim answer is passed on as an answer of its own, so the final one has to be read
    // separately. Should it not come through, the checks below still judge the final answer.
    if (res.result_int() == 103) {
      EXPECT_EQ(res[bhttp::field::link], "</a>");
      res = client.receive();
    }
    ASSERT_FALSE(client.lastError) << client.lastError.message();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    // Holds for the gateway's own 502 as well as for answers from the origin.
    EXPECT_EQ(res[bhttp::field::cache_control], "private, no-store");
    EXPECT_EQ(res.count("X-Trailer"), 0u);
    if (!c.folded.empty()) {
      EXPECT_EQ(res["X-Folded"], c.folded);
    }
  }
}

// A kept-alive visitor's later requests take the quick way through the gateway, through the
// origin connection its first one left in the pool; they must be seen and answered byte for byte
// as the first one was, whatever the answer's framing, and the connection must go on or end
// alike.
TEST_F(GatewayTest, LaterRequestsOfAConnectionAreServedAsTheFirst) {
  const std::string large = pattern(300000);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // The odd spacing around Accept and the empty field are there on purpose: the quick way must
    // treat them exactly as the usual one does, or the recorded requests differ.
    std::string request = "GET /a?b=c HTTP/1.1\r\nHost: public.example\r\nCF-Connecting-IP: 203.0.113.7\r\n"
                          "X-Forwarded-For: 10.9.9.9\r\nAccept:   */*  \r\nX-Empty:\r\n\r\n";
    bool close = false;  // the origin closes after each answer
  };
  // "Case{}.request" repeats the default request so that the last member can be given. The rows
  // cover each way an answer can end, by length, by chunks, without a body or by the close, since
  // the quick way has to find the end of each before the next request.
  const std::vector<Case> cases = {
      {"length, with the head", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCache-Control: max-age=60\r\nETag: \"x\"\r\n\r\nok"}},
      {"length, apart from the head", {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab", "cd", "ef"}},
      {"head in pieces", {"HTTP/1.1 201 Cre", "ated\r\nContent-Len", "gth: 2\r\n\r\nok"}},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "0\r\n\r\n"}},
      {"no content", {"HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"}},
      {"not modified", {"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nContent-Length: 10\r\n\r\n"}},
      {"answer to HEAD",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n"},
       "HEAD / HTTP/1.1\r\nHost: public.example\r\n\r\n"},
      {"interim answer first", {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
      {"bytes past the length", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"}},
      {"large body", {"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", large}},
      {"hop-by-hop fields of the answer", {"HTTP/1.1 200 OK\r\nConnection: X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nok"}},
      {"the origin closes", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}, Case{}.request, true},
      {"the origin answers with close", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}},
      {"the visitor's fields the usual path reads",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       "OPTIONS * HTTP/1.1\r\nHost: public.example\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nTE: trailers\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto origin = repeatingOrigin(c.pieces);
    origin->close = c.close;
    auto g = gateway(targetOf(origin->server));
    Client client(g->address());
    std::vector<std::string> answers;
    // The first pass fills the pool and the other two go the quick way, the third starting from
    // what a quick request has left behind.
    for (int i = 0; i < 3; ++i) {
      client.raw.clear();
      client.writeRaw(c.request);
      const bool toHead = c.request.starts_with("HEAD");
      auto res = client.receive(toHead);
      if (res.result_int() == 103) res = client.receive(toHead);
      ASSERT_FALSE(client.lastError) << i << ": " << client.lastError.message();
      ASSERT_FALSE(res.result_int() == 502) << i;
      // Status, fields in their order and body become one string, so a missing, added or moved
      // field counts as a difference just like a wrong body.
      std::string text = std::to_string(res.result_int()) + "\n";
      for (const auto& f : res) text += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
      answers.push_back(text + res.body());
    }
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(answers[2], answers[0]);
    auto seen = origin->requests();
    // Three requests sent and three seen: none was repeated on a second connection and none was
    // answered without the origin.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
    EXPECT_EQ(seen[0].find("10.9.9.9"), std::string::npos) << seen[0];
  }
}

// A kept-alive origin connection that the origin drops when the next request arrives, with no
// answer: the request goes once more on a fresh connection, on the quick way as on the usual one.
TEST_F(GatewayTest, RequestDroppedOnAKeptAliveOriginConnectionGoesOnceMore) {
  auto origin = repeatingOrigin({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  origin->dropLater = true;
  auto g = gateway(targetOf(origin->server));
  Client client(g->address());
  for (int i = 0; i < 3; ++i) {
    auto res = client.get("/n" + std::to_string(i));
    ASSERT_FALSE(client.lastError) << i << ": " << client.lastError.message();
    EXPECT_EQ(res.result_int(), 200) << i;
    EXPECT_EQ(res.body(), "ok") << i;
  }
  // Each later request reached the origin twice: dropped, then answered.
  auto seen = origin->requests();
  // One for "/n0", which opened the connection, and two each for "/n1" and "/n2": 1 + 2 + 2 = 5.
  // The fresh connection that answered "/n1" is itself a used one when "/n2" comes, so that
  // request is dropped and repeated as well.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1], seen[2]);
  EXPECT_EQ(seen[3], seen[4]);
}

// A kept-alive visitor that closes its side right after a request on the quick way, in the same
// moment or once it has the answer, gets the answer and then the close at once, not after the
// idle time-out (a minute).
TEST_F(GatewayTest, VisitorsCloseAfterAQuickRequestEndsTheConnectionAtOnce) {
  auto origin = repeatingOrigin({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  auto g = gateway(targetOf(origin->server));
  for (bool withTheRequest : {true, false}) {
    SCOPED_TRACE(withTheRequest ? "with the request" : "after the answer");
    Client client(g->address());
    // Makes the connection a kept-alive one, so that the request after it takes the quick way.
    EXPECT_EQ(client.get("/first").result_int(), 200);
    client.writeRaw("GET /second HTTP/1.1\r\nHost: public.example\r\n\r\n");
    if (withTheRequest) client.shutdownSend();
    auto res = client.receive();
    ASSERT_FALSE(client.lastError) << client.lastError.message();
    EXPECT_EQ(res.body(), "ok");
    if (!withTheRequest) client.shutdownSend();
    // Three seconds are ample for an immediate close and far below the idle time-out, so a gateway
    // that merely waited that out would fail.
    EXPECT_TRUE(wl::test::waitFor([&] { return client.peerClosed(); }, std::chrono::seconds(3)));
  }
}

// A kept-alive visitor between two quick requests waits on the I/O thread's own loop, where the
// idle time-out still reaches it.
TEST_F(GatewayTest, KeptAliveVisitorsAreClosedAfterTheIdleTimeOut) {
  auto origin = recordingOrigin();
  GatewayOptions options;
  options.idleTimeout = 300ms;
  auto g = gateway(targetOf(origin->server), {}, options);
  Client client(g->address());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.get("/").result_int(), 200);
  const auto idleFrom = std::chrono::steady_clock::now();
  EXPECT_TRUE(wl::test::waitFor([&] { return client.peerClosed(); }, std::chrono::seconds(3)));
  // Shows that the close came from the time-out and not earlier. The limit is 250 ms and not 300
  // because the gateway may start its clock a little before this thread takes its own time.
  EXPECT_GE(std::chrono::steady_clock::now() - idleFrom, 250ms);
}

// Requests that the quick way leaves to the usual one (a body) and those it serves alternate on
// one connection, each side reading what the other left.
TEST_F(GatewayTest, QuickAndUsualRequestsAlternateOnAConnection) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server));
  Client client(g->address());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(client.get("/a").result_int(), 200);
    EXPECT_EQ(client.get("/b").result_int(), 200);
    Request post{bhttp::verb::post, "/form", 11};
    post.body() = "payload " + std::to_string(i);
    EXPECT_EQ(client.send(std::move(post)).result_int(), 200);
    EXPECT_EQ(origin->last().body, "payload " + std::to_string(i));
    // Two requests in one write: the second is read from what the first left.
    client.writeRaw("GET /c HTTP/1.1\r\nHost: x\r\n\r\nGET /d HTTP/1.1\r\nHost: x\r\n\r\n");
    // Two reads for the single write above. Both answers have to come, in the order of the
    // requests, from bytes that reached the gateway together.
    EXPECT_EQ(client.receive().result_int(), 200);
    EXPECT_EQ(client.receive().result_int(), 200);
    EXPECT_EQ(origin->last().target, "/d");
  }
  EXPECT_FALSE(client.peerClosed());
}

// A request on the quick way whose origin never answers still ends when the gateway closes its
// visitors' connections (a settings change): the origin's side ends with it.
TEST_F(GatewayTest, SettingsChangeEndsAQuickRequestWaitingForItsOrigin) {
  auto origin = repeatingOrigin({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  auto g = gateway(targetOf(origin->server));
  Client client(g->address());
  EXPECT_EQ(client.get("/").result_int(), 200);
  // The connection is idle here, its first request answered, so the flag takes effect with the
  // next one.
  origin->stall = true;
  client.writeRaw("GET /stalled HTTP/1.1\r\nHost: public.example\r\n\r\n");
  // Waits until the origin has the request in hand. A settings change before that would end a
  // connection that was not yet waiting for its origin, which is a different case.
  ASSERT_TRUE(wl::test::waitFor([&] { return origin->requests().size() == 2; }));
  ASSERT_TRUE(g->setAuth(true, "user", "password-1").ok());
  // False at the close with no answer begun. It would also be false after ten seconds of silence,
  // so the next check makes sure that the connection is really closed.
  EXPECT_FALSE(client.readUntil("HTTP/1.1"));
  EXPECT_TRUE(client.peerClosed());
  EXPECT_TRUE(wl::test::waitFor([&] { return origin->ended == 1; }));
}

TEST_F(GatewayTest, BodiesPassBothWays) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server));
  Client client(g->address());
  const std::string upload = pattern(3 << 20);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    Request req{bhttp::verb::post, "/upload", 11};
    req.body() = upload;
    req.chunked(chunked);
    auto res = client.send(std::move(req));
    ASSERT_EQ(res.result_int(), 200);
    auto seen = origin->last();
    // The framing the visitor chose is kept on the way to the origin: a chunked upload stays
    // chunked, and one with a length arrives without Transfer-Encoding.
    EXPECT_EQ(seen.count("Transfer-Encoding"), chunked ? 1 : 0);
    EXPECT_EQ(seen.body.size(), upload.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text; the size check
    // before it gives the useful hint.
    EXPECT_TRUE(seen.body == upload);
  }
  const std::size_t n = 9 << 20;
  auto big = client.get("/big?n=" + std::to_string(n));
  ASSERT_EQ(big.result_int(), 200);
  EXPECT_EQ(big.body().size(), n);
  EXPECT_TRUE(big.body() == pattern(n));

  // A HEAD answer has a length but no body; the connection stays usable after it.
  Request head{bhttp::verb::head, "/big?n=100", 11};
  auto res = client.send(std::move(head));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[bhttp::field::content_length], "100");
  EXPECT_EQ(client.get("/").body(), "hello\n");
}

// Large answers of known length go from the origin's socket to the visitor's through a pipe.
// An origin that stops short makes the visitor's connection close after the bytes that did come,
// in order; a visitor that stops reading holds the relay, which the gateway's close still ends.
TEST_F(GatewayTest, LargeAnswersCutShortOrStalledEndCleanly) {
  auto portOf = [](const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); };
  const std::string body = pattern(3 << 20);
  {
    SCOPED_TRACE("origin stops short");
    // Announces 5,000,000 bytes and sends 3,145,728 before the close.
    auto origin = scriptedOrigin({"HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n", body});
    auto g = gateway(targetOf(origin->server));
    auto a = wl::test::rawExchange(portOf(g->address()), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
    // The head with its length had already gone out, so an error answer is no longer possible.
    // Closing early is how the visitor learns that bytes are missing.
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.status(), 200);
    auto start = a.text.find("\r\n\r\n");
    ASSERT_NE(start, std::string::npos);
    EXPECT_TRUE(a.text.substr(start + 4) == body) << a.text.size() - start - 4 << " body bytes";
  }
  {
    SCOPED_TRACE("visitor stops reading");
    auto origin = recordingOrigin();
    auto g = gateway(targetOf(origin->server));
    int fd = wl::test::connectLoopback(portOf(g->address()));
    ASSERT_GE(fd, 0);
    // 64 MiB is meant to be far more than the socket buffers on the way can hold, so the relay has
    // to come to a stop while the visitor is not reading.
    ASSERT_TRUE(wl::test::sendAll(fd, "GET /big?n=" + std::to_string(64 << 20) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The first bytes arrive; then nothing is read while the gateway closes.
    char first[4096];
    ASSERT_GT(::recv(fd, first, sizeof first, 0), 0);
    g->close();
    auto rest = wl::test::readAnswer(fd, 10s);
    ::close(fd);
    EXPECT_TRUE(rest.closed) << "still open after 10 s";
    // Fewer bytes than were asked for: the close cut the answer off and did not wait for it to be
    // delivered.
    EXPECT_LT(rest.text.size(), std::size_t{64} << 20);
  }
}

TEST_F(GatewayTest, ExpectContinueIsAnsweredBeforeTheBody) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server));
  Client client(g->address());
  client.writeRaw("POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until this line comes, as a client that sent Expect would do. A gateway
  // that waited for the body first would leave both sides waiting.
  ASSERT_TRUE(client.readUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  client.writeRaw("hello");
  ASSERT_TRUE(client.readUntil("hello\n"));
  EXPECT_EQ(origin->last().body, "hello");
  // The gateway has answered the expectation itself, so the origin is not asked a second time.
  EXPECT_FALSE(origin->last().header("Expect").has_value());
}

TEST_F(GatewayTest, OriginConnectionsAreReused) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server));
  // The visitors land on the runtime's two I/O threads: a kept-alive connection serves the
  // later visitors of its thread, or moves to the thread of the visitor that takes it, so
  // there is at most one for each thread.
  for (int i = 0; i < 3; ++i) {
    Client client(g->address());
    EXPECT_EQ(client.get("/").result_int(), 200);
    EXPECT_EQ(client.get("/").result_int(), 200);
  }
  // The number depends on which threads the visitors landed on, so the later checks count up from
  // it and assume no fixed value.
  const std::size_t kept = origin->connections();
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, 2u);

  // The origin drops its idle connection: the next request goes through a new one.
  origin->server->closeConnections();
  // The close has to be complete before the next request; otherwise the test might reuse a
  // connection that was still open, and the count would not rise.
  ASSERT_TRUE(wl::test::waitFor([&] { return origin->server->openConnections() == 0; }));
  Client client(g->address());
  EXPECT_EQ(client.get("/").result_int(), 200);
  EXPECT_EQ(origin->connections(), kept + 1);

  // A body cannot be sent twice: the connection is checked before it is used for one.
  origin->server->closeConnections();
  ASSERT_TRUE(wl::test::waitFor([&] { return origin->server->openConnections() == 0; }));
  Request post{bhttp::verb::post, "/form", 11};
  post.body() = "payload";
  EXPECT_EQ(client.send(std::move(post)).result_int(), 200);
  EXPECT_EQ(origin->last().body, "payload");
  // One more connection and the body arrived whole: the dead connection was found out before any
  // of the payload was spent on it.
  EXPECT_EQ(origin->connections(), kept + 2);
}

// ---- visitors ----

std::string visitorAddress(int i) {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

TEST_F(GatewayTest, VisitorTableIsBoundedAndAgesOut) {
  auto g = gateway("http://127.0.0.1:9");
  auto t0 = Gateway::Clock::now();
  // Fills the table to its bound. The times are passed in and may lie in the future, so the 300
  // seconds need no waiting.
  for (int i = 0; i < 10000; ++i) g->recordVisitor(visitorAddress(i), t0);
  EXPECT_EQ(g->snapshot().visitors, 10000);
  g->recordVisitor("192.0.2.1", t0 + 1s);  // full: a new visitor is not counted
  EXPECT_EQ(g->snapshot().visitors, 10000);
  g->recordVisitor(visitorAddress(0), t0 + 299s);  // a known one is seen again
  // At 299 seconds the old entries still count, so there is no room yet and the newcomer is turned
  // away again.
  g->recordVisitor("192.0.2.1", t0 + 299s);
  EXPECT_EQ(g->snapshot().visitors, 10000);
  // 300 s after t0 every other entry is gone; the newcomer now fits.
  g->recordVisitor("192.0.2.1", t0 + 300s);
  // What is left is visitor 0, seen again at 299 seconds, and the newcomer. The other 9999 were
  // last seen at t0 and have aged out.
  EXPECT_EQ(g->snapshot().visitors, 2);
}

TEST_F(GatewayTest, VisitorsAreCountedByCanonicalAddress) {
  auto g = gateway("http://127.0.0.1:9");
  auto now = Gateway::Clock::now();
  for (auto a : {"2001:db8::1", "2001:DB8:0:0::1", "2001:0db8::0001"}) g->recordVisitor(a, now);
  for (auto a : {"", "not-an-address", "203.0.113.7 ", "010.0.0.1"}) g->recordVisitor(a, now);
  g->recordVisitor("::ffff:203.0.113.7", now);
  g->recordVisitor("203.0.113.7", now);
  // The three spellings of one IPv6 address count once and the four unusable strings not at all.
  // The mapped and the plain IPv4 address are two visitors: 1 + 0 + 2 = 3.
  EXPECT_EQ(g->snapshot().visitors, 3);

  // snapshot prunes against the present time.
  g->recordVisitor("198.51.100.1", now - 300s);
  g->recordVisitor("198.51.100.2", now - 290s);
  // A visit exactly 300 seconds old no longer counts and one of 290 seconds does, so the total
  // goes from 3 to 4.
  EXPECT_EQ(g->snapshot().visitors, 4);
  g->close();
  EXPECT_EQ(g->snapshot().visitors, 0);
  EXPECT_EQ(Gateway::detached({})->snapshot().visitors, 0);
}

TEST_F(GatewayTest, AuthenticatedRequestsCountVisitors) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server), settings(true, "alice", "password123"));
  Client client(g->address());
  client.get("/", {{"CF-Connecting-IP", "203.0.113.9"}});  // refused: not counted
  EXPECT_EQ(g->snapshot().visitors, 0);
  auto auth = basic("alice", "password123");
  client.get("/", {{"Authorization", auth}});  // no address: not counted
  client.get("/", {{"Authorization", auth}, {"CF-Connecting-IP", "203.0.113.9"}});
  client.get("/", {{"Authorization", auth}, {"CF-Connecting-IP", "203.0.113.9"}});
  client.get("/", {{"Authorization", auth}, {"CF-Connecting-IP", "203.0.113.10"}});
  // Five requests but two visitors: one was refused, one had no address and two came from the same
  // one.
  EXPECT_EQ(g->snapshot().visitors, 2);
  EXPECT_EQ(g->snapshot().auth, (AuthView{true, "alice", true}));
}

// ---- framing and hostile input ----

TEST_F(GatewayTest, SubPathTargetKeepsRequestsInside) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server, "/base"));
  // In "/a/..%2F..%2F../secret" the first dot segment cancels "a" and the others find nothing
  // above them to remove, which leaves "/secret" under the target's "/base".
  for (std::string path : {"/../../secret", "/%2e%2e/%2E%2E/secret", "/a/..%2F..%2F../secret", "/x/.%2e/.%2e/secret"}) {
    SCOPED_TRACE(path);
    Client client(g->address());
    client.writeRaw("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.receive().result_int(), 200);
    EXPECT_EQ(origin->last().target, "/base/secret");
  }
}

TEST_F(GatewayTest, RepeatedContentLengths) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server));
  struct Case {
    std::string lengths;  // header lines
    int status;
  };
  // Repeated lengths that agree are merged into one field. If they differ, the gateway and the
  // origin could each believe another one and disagree on where the next request begins, so the
  // request is refused and the connection ends.
  const std::vector<Case> cases = {
      {"Content-Length: 5\r\nContent-Length: 5\r\n", 200},
      {"Content-Length: 5, 5\r\n", 200},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", 400},
      {"Content-Length: 5, 6\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lengths);
    std::size_t before = origin->requests();
    Client client(g->address());
    client.writeRaw("POST /form HTTP/1.1\r\nHost: x\r\n" + c.lengths + "\r\nhello");
    auto res = client.receive();
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 200) {
      auto seen = origin->last();
      EXPECT_EQ(seen.values("Content-Length"), std::vector<std::string>{"5"});
      EXPECT_EQ(seen.body, "hello");
    } else {
      EXPECT_EQ(origin->requests(), before);
      EXPECT_TRUE(wl::test::waitFor([&] { return client.peerClosed(); }));
    }
  }
}

TEST_F(GatewayTest, MalformedChunkedBodyIsRefused) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server));
  // A size that is no hexadecimal number, a chunk of 5 whose data is not followed by a line end,
  // and a size with more than the 16 hexadecimal digits that fit in 64 bits.
  for (std::string body : {"zz\r\nhello\r\n0\r\n\r\n", "5\r\nhelloXX0\r\n\r\n", "fffffffffffffffffffff\r\n"}) {
    SCOPED_TRACE(body);
    Client client(g->address());
    client.writeRaw("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    auto res = client.receive();
    ASSERT_FALSE(client.lastError) << client.lastError.message();
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(res.body(), "The request body is not valid chunked coding\n");
    EXPECT_EQ(res[bhttp::field::cache_control], "private, no-store");
    EXPECT_TRUE(wl::test::waitFor([&] { return client.peerClosed(); }));
  }
  // The recording handler notes a request after reading its whole body, so this says that no
  // broken upload was accepted as a complete one.
  EXPECT_EQ(origin->requests(), 0u);
}

TEST_F(GatewayTest, BrokenAnswersFromTheOrigin) {
  // One byte more than fits, as a value or as a name; the last row takes one off and passes with
  // 65533.
  const std::string big(65534, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int status;  // 0: the answer begins and the connection is then cut
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bad chunk size before any data", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, 502, kUnavailable},
      {"bad chunk size after data",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "zz\r\n"}, 0, "hello"},
      {"field too large to hold", {"HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok"}, 502, kUnavailable},
      {"field name too large to hold", {"HTTP/1.1 200 OK\r\n" + big + ": v\r\nContent-Length: 2\r\n\r\nok"}, 502, kUnavailable},
      {"largest field that fits", {"HTTP/1.1 200 OK\r\nX-Big: " + big.substr(1) + "\r\nContent-Length: 2\r\n\r\nok"}, 200, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto origin = scriptedOrigin(c.pieces);
    auto g = gateway(targetOf(origin->server));
    for (int attempt = 0; attempt < 2; ++attempt) {  // the gateway goes on serving
      Client client(g->address());
      client.writeRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      if (c.status == 0) {
        // The last chunk must not appear. The origin's answer broke off after "hello", and a
        // proper ending would tell the visitor that it had received everything.
        EXPECT_FALSE(client.readUntil("0\r\n\r\n")) << client.raw;
        EXPECT_TRUE(client.raw.starts_with("HTTP/1.1 200 ")) << client.raw;
        EXPECT_NE(client.raw.find(c.body), std::string::npos) << client.raw;
        EXPECT_TRUE(client.peerClosed());
        continue;
      }
      auto res = client.receive();
      ASSERT_FALSE(client.lastError) << client.lastError.message();
      EXPECT_EQ(res.result_int(), c.status);
      EXPECT_EQ(res.body(), c.body);
      if (c.status == 502) {
        EXPECT_TRUE(wl::test::waitFor([&] { return client.peerClosed(); }));
      }
    }
  }
}

TEST_F(GatewayTest, BytesPastTheLengthNeverReachTheVisitor) {
  const std::string large = pattern(300000);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"with the head", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"}, "ok"},
      {"after the head", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "okHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEXTRA"}, "ok"},
      {"after a long body", {"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", large + "EXTRA"}, large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto origin = scriptedOrigin(c.pieces);
    auto g = gateway(targetOf(origin->server));
    Client client(g->address());
    // Asks again on the same connection, because surplus bytes that slipped through would not harm
    // the first answer: they would be read as the start of the second.
    for (int i = 0; i < 3; ++i) {
      auto res = client.get("/");
      ASSERT_FALSE(client.lastError) << client.lastError.message();
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_TRUE(res.body() == c.body) << res.body().substr(0, 64);
    }
  }
}

TEST_F(GatewayTest, Http10KeepAliveVisitors) {
  struct Case {
    const char* name;
    std::string answer;
    bool stays;  // the connection stays open after the answer
  };
  const std::vector<Case> cases = {
      {"answer without a length: the close ends it", "HTTP/1.1 200 OK\r\n\r\nabcdef", false},
      {"answer with a length", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first 19 bytes are the status line and, in the first row, the blank line after it, so
    // head and body arrive apart. In the second row the same cut falls inside the name
    // "Content-Length".
    auto origin = scriptedOrigin({c.answer.substr(0, 19), c.answer.substr(19)});
    auto g = gateway(targetOf(origin->server));
    Client client(g->address());
    client.writeRaw("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    if (c.stays) {
      ASSERT_TRUE(client.readUntil("abcdef")) << client.raw;
      EXPECT_NE(client.raw.find("Connection: keep-alive\r\n"), std::string::npos) << client.raw;
      EXPECT_FALSE(client.peerClosed());
    } else {
      // The needle does not occur, so this reads until the close, which for a 1.0 visitor is the
      // one mark of the body's end: it knows no chunks.
      EXPECT_FALSE(client.readUntil("never sent")) << client.raw;
      EXPECT_TRUE(client.raw.ends_with("\r\n\r\nabcdef")) << client.raw;
      // The answer must not promise to keep a connection whose close is needed to end the body.
      EXPECT_EQ(client.raw.find("keep-alive"), std::string::npos) << client.raw;
      EXPECT_TRUE(client.peerClosed());
    }
  }
}

TEST_F(GatewayTest, UnfinishedHeadIsClosedAfterItsTimeOut) {
  auto origin = recordingOrigin();
  GatewayOptions options;
  options.readHeaderTimeout = 300ms;
  auto g = gateway(targetOf(origin->server), {}, options);
  Client client(g->address());
  // The blank line that would end the head is left out, so the gateway goes on waiting for more
  // fields.
  client.writeRaw("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(wl::test::waitFor([&] { return client.peerClosed(); }, 5s));
  EXPECT_EQ(origin->requests(), 0u);
}

TEST_F(GatewayTest, RefusedBodyIsNeverServedAsARequest) {
  auto origin = recordingOrigin();
  auto g = gateway(targetOf(origin->server), settings(true, "alice", "password123"));
  expectOneAnswerThenClose(g->address(), 401);
  EXPECT_EQ(origin->requests(), 0u);
}

TEST_F(GatewayTest, EarlyOriginAnswerReachesTheVisitor) {
  std::map<bool, std::shared_ptr<http::Server>> origins;
  for (bool linger : {false, true}) {
    auto s = http::Server::listen(io(), {}, [linger](http::Exchange& ex) { return earlyAnswerHandler(ex, linger); });
    ASSERT_TRUE(s.ok());
    origins[linger] = *s;
  }
  // 256 KiB is 262144 bytes, 40000 in hexadecimal, the size line that the chunked cases below put
  // in front of it.
  const std::string part = pattern(256 * 1024);
  struct Case {
    const char* name;
    bool linger;  // the origin keeps its connection open after answering
    std::string head;
    std::string body;  // the start of a much longer one
  };
  const std::vector<Case> cases = {
      {"by length, origin closes", false, "Content-Length: 67108864\r\n", part},
      {"chunked, origin closes", false, "Transfer-Encoding: chunked\r\n", "40000\r\n" + part},
      {"by length, origin waits", true, "Content-Length: 67108864\r\n", part},
      {"chunked, origin waits", true, "Transfer-Encoding: chunked\r\n", "40000\r\n" + part},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = gateway(targetOf(origins[c.linger]));
    Client client(g->address());
    // Sends the beginning of the body and then stops, as if the rest were still to come. The
    // gateway has to pass on the 413 although the upload is unfinished; the cases with `linger`
    // also deny it the origin's close as a hint.
    client.writeRaw("POST /upload HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body);
    auto res = client.receive();
    ASSERT_FALSE(client.lastError) << client.lastError.message();
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), "too large\n");
    EXPECT_EQ(res[bhttp::field::cache_control], "private, no-store");
    EXPECT_TRUE(wl::test::waitFor([&] { return client.peerClosed(); }));
  }
  for (auto& [linger, s] : origins) s->close();
}

TEST_F(GatewayTest, OriginTurnsAreBounded) {
  auto origin = streamOrigin();
  GatewayOptions one;
  one.maxOriginConnections = 1;
  auto g = gateway(targetOf(origin->server), {}, one);
  Client first(g->address());
  first.writeRaw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // Having the first event means that this request holds the only turn before the second one is
  // sent.
  ASSERT_TRUE(first.readUntil("data: one\n\n"));

  // A request beyond the bound waits for the turn and gets it when the first one ends.
  Client second(g->address());
  second.writeRaw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // One stream has begun, so stream 1 alone is let go. The second visitor's becomes number 2 and
  // stays held after its first event.
  origin->release();
  ASSERT_TRUE(first.readUntil("0\r\n\r\n"));
  ASSERT_TRUE(second.readUntil("data: one\n\n")) << second.raw;

  // One that waits too long is refused, and its unread body is not taken for a request.
  GatewayOptions impatient = one;
  impatient.originWait = 200ms;
  auto busy = gateway(targetOf(origin->server), {}, impatient);
  Client holder(busy->address());
  holder.writeRaw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(holder.readUntil("data: one\n\n"));
  Client refused(busy->address());
  auto res = refused.get("/");
  EXPECT_EQ(res.result_int(), 503);
  EXPECT_EQ(res.body(), "Local application busy. Try again in a moment.\n");
  EXPECT_EQ(res[bhttp::field::cache_control], "private, no-store");
  // The same refusal once more with a body, while `holder` still has the turn.
  expectOneAnswerThenClose(busy->address(), 503);
}

// Many visitors at once on both I/O threads, with fewer turns than visitors and with as many:
// every request gets one in the end (a turn given back may be kept for the rest of its thread's
// batch, never longer), and afterwards every turn is free again.
TEST_F(GatewayTest, TurnsComeBackUnderLoad) {
  constexpr int kVisitors = 8, kRequests = 150;
  auto origin = recordingOrigin();
  for (std::size_t turns : {1u, 4u, 8u}) {
    SCOPED_TRACE(turns);
    GatewayOptions options;
    options.maxOriginConnections = turns;
    // The longest a request may wait for its turn. One that is starved for a second gets a 503 and
    // is missing from the count below.
    options.originWait = 1s;
    auto g = gateway(targetOf(origin->server), {}, options);
    std::atomic<int> answered{0};
    std::vector<std::thread> visitors;
    for (int i = 0; i < kVisitors; ++i)
      visitors.emplace_back([&] {
        // A client for each thread, with its own context and socket. The threads share nothing but
        // the atomic counter.
        Client c(g->address());
        for (int k = 0; k < kRequests; ++k)
          if (c.get("/n").result_int() == 200) answered.fetch_add(1);
      });
    for (auto& t : visitors) t.join();
    EXPECT_EQ(answered.load(), kVisitors * kRequests);
    // Then as many requests as there are turns, each holding one while its body is on its way,
    // past the wait for a turn: none is refused for want of one.
    std::vector<std::unique_ptr<Client>> holders;
    for (std::size_t i = 0; i < turns; ++i) {
      holders.push_back(std::make_unique<Client>(g->address()));
      // Half of the four announced bytes, so the request cannot finish and keeps its turn until
      // the rest is written below.
      holders.back()->writeRaw("POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
    }
    // Longer than the wait for a turn. If one had been lost in the load above, a holder would have
    // been refused by now and would read a 503 instead of a 200.
    std::this_thread::sleep_for(options.originWait + 300ms);
    for (auto& h : holders) {
      h->writeRaw("cd");
      EXPECT_EQ(h->receive().result_int(), 200);
    }
  }
}

TEST_F(GatewayTest, SlowBodyGivesUpItsTurn) {
  auto origin = recordingOrigin();
  GatewayOptions options;
  options.maxOriginConnections = 1;
  options.minBodyRate = 1000;
  options.bodyGrace = 300ms;
  auto g = gateway(targetOf(origin->server), {}, options);
  Client slow(g->address());
  // Ten bytes of a million, and then silence. That falls below the least rate once the grace of
  // 300 ms is over.
  slow.writeRaw("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n0123456789");
  EXPECT_TRUE(wl::test::waitFor([&] { return slow.peerClosed(); }, 5s));
  // The turn it held is free again; a body sent at once is not cut.
  Client next(g->address());
  Request post{bhttp::verb::post, "/form", 11};
  post.body() = pattern(1 << 20);
  // There is a single turn in this gateway, so this succeeds only if the slow upload has given it
  // back. Its body of 1 MiB comes at full speed and is not cut by the same rule.
  EXPECT_EQ(next.send(std::move(post)).result_int(), 200);
  EXPECT_EQ(origin->last().body.size(), 1u << 20);
}

}  // namespace
}  // namespace wl::tunnels
