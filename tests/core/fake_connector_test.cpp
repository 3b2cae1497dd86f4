// The fake connector is what every tunnel test runs in place of `cloudflared`; these tests hold it
// to the connector's contract so that a tunnel test failure points at Wayloft, not at the fake.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/text.hpp"
#include "support/sandbox.hpp"

namespace wl {
namespace {

using namespace std::chrono_literals;

// ---- Raw HTTP over loopback sockets ----

int connectTo(int port) {
  // Returns a connected descriptor that the caller must close, or -1 with nothing left open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};  // no read in these tests may hang the suite
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// send may take only part of the data, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
// program. Errors are not reported; the caller notices them at its next read.
void sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads into buf until it contains `needle` (true) or the peer closes or goes quiet (false).
bool readUntil(int fd, std::string& buf, const std::string& needle) {
  char chunk[4096];
  // The whole buffer is searched each time, so a needle split over two reads is found, and one
  // already buffered needs no read at all. Bytes read past the needle stay in buf for the caller.
  while (buf.find(needle) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

struct Response {
  // Stays 0 when the status line holds no number.
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One response with a Content-Length body, taken from the front of buf.
std::optional<Response> readResponse(int fd, std::string& buf) {
  if (!readUntil(fd, buf, "\r\n\r\n")) return std::nullopt;
  std::size_t end = buf.find("\r\n\r\n");
  // The head is cut before the blank line, so its last line has no trailing carriage return while
  // the earlier ones do; that is why the removal below is conditional.
  std::istringstream head(buf.substr(0, end));
  Response r;
  std::string line, version;
  std::getline(head, line);
  // "HTTP/1.1 200 OK" yields the version and 200; the reason phrase is left unread.
  std::istringstream(line) >> version >> r.status;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon != std::string::npos) r.headers[asciiLower(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  buf.erase(0, end + 4);
  // Without a Content-Length the body counts as empty. Chunked answers are not decoded here, so
  // the stream test reads its bytes with readUntil instead.
  std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  char chunk[4096];
  while (buf.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  r.body = buf.substr(0, length);
  // Whatever remains belongs to the next response on the same connection, so callers must pass the
  // same buf again.
  buf.erase(0, length);
  return r;
}

// Makes one request on its own connection. Each line in extraHeaders must end with CRLF, since the
// text is pasted in front of the Connection header. Returns nullopt if connecting fails or the
// answer is incomplete.
std::optional<Response> httpGet(int port, const std::string& target, const std::string& extraHeaders = "") {
  int fd = connectTo(port);
  if (fd < 0) return std::nullopt;
  sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "Connection: close\r\n\r\n");
  std::string buf;
  auto r = readResponse(fd, buf);
  ::close(fd);
  return r;
}

// Binding to port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning so that the fake can bind the port, or so that nothing answers on it
// when a test wants an unreachable origin.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sum of every series of one metric in a Prometheus text, and how many series there were.
std::pair<double, int> metric(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  double sum = 0;
  int series = 0;
  for (std::string line; std::getline(in, line);) {
    // Skips the HELP and TYPE lines, which would otherwise be read as samples.
    if (line.starts_with("#")) continue;
    std::istringstream fields(line);
    std::string key;
    double value = 0;
    if (!(fields >> key >> value)) continue;
    // The name ends at the label brace. Without a brace, find gives npos and substr keeps the
    // whole key. For example, m{a="x"} 1 and m{a="y"} 1 add up to {2, 2} for m. A metric that is
    // absent gives {0, 0}, so only the count tells it from one whose value is zero.
    if (key.substr(0, key.find('{')) != name) continue;
    sum += value;
    ++series;
  }
  return {sum, series};
}

// ---- A small origin: one thread per connection ----
//   /stream  an event stream: one event, then a second once released
//   /ws      answers 101 and echoes raw bytes
//   other    "hello from origin", kept alive unless asked to close
class Origin {
 public:
  // The connection number counts accepted connections from 0, so two requests with the same number
  // arrived over one kept-alive connection.
  struct Seen {
    int connection;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  // The socket is listening and port_ is set before the thread starts, so a client may connect as
  // soon as the constructor returns.
  Origin() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Origin() {
    {
      // With the flag and the shutdowns under one lock, a connection accepted at this moment is
      // either already in clients_ and shut down here, or acceptLoop sees stopping_ and closes it.
      // No worker is left blocked in recv.
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes workers that still hold back the second stream event; their wait also ends on
    // stopping_.
    released_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    // The acceptor is the only thread that adds workers, so it must end before workers_ is walked
    // without the lock.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    // Descriptors are closed only after the workers have ended. Closing them earlier could let the
    // system reuse a number that a worker still reads from.
    for (int fd : clients_) ::close(fd);
    ::close(listenFd_);
  }

  int port() const { return port_; }
  // Returns a copy, because workers may add entries while the caller looks at it.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The flag stays set, so a stream that asks later is not held back, and a release that comes
  // before the wait is not lost.
  void releaseStream() {
    std::lock_guard lock(mu_);
    release_ = true;
    released_.notify_all();
  }

 private:
  void acceptLoop() {
    for (int n = 0;; ++n) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      clients_.push_back(fd);
      // The number is captured by value because the loop goes on to change it.
      workers_.emplace_back([this, fd, n] { serve(fd, n); });
    }
  }

  // Answers requests on one connection until the peer closes it, asks to close or has finished an
  // upgrade. The descriptor is left for the destructor to close, so clients must find the end of a
  // body by its length or last chunk. Request bodies are not consumed, which suits the GET
  // requests used here.
  void serve(int fd, int connection) {
    std::string buf;
    while (readUntil(fd, buf, "\r\n\r\n")) {
      std::size_t end = buf.find("\r\n\r\n");
      std::istringstream head(buf.substr(0, end));
      buf.erase(0, end + 4);
      Seen s{connection, {}, {}};
      std::string line, method;
      std::getline(head, line);
      std::istringstream(line) >> method >> s.target;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon != std::string::npos) s.headers[asciiLower(line.substr(0, colon))] = trim(line.substr(colon + 1));
      }
      {
        // Recorded before the answer is sent, so a client that has its response can rely on seen()
        // holding the request.
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      if (s.target == "/ws") {
        sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
        // Bytes that arrived together with the upgrade request are already in buf and would be
        // missing from the echo if only recv were used.
        if (!buf.empty()) sendAll(fd, buf);
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) sendAll(fd, std::string(chunk, static_cast<std::size_t>(n)));
        return;
      }
      if (s.target == "/stream") {
        // A chunk is its size in hex, then the data, each followed by CRLF. "data: one" with its
        // two newlines is 11 bytes, so its size line is "b".
        auto chunk = [](const std::string& data) {
          std::ostringstream out;
          out << std::hex << data.size() << "\r\n" << data << "\r\n";
          return out.str();
        };
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        chunk("data: one\n\n"));
        std::unique_lock lock(mu_);
        released_.wait(lock, [this] { return release_ || stopping_; });
        // Unlocked before sending, so that a slow client cannot keep other workers or seen()
        // waiting.
        lock.unlock();
        // The zero-length chunk ends the answer, which allows the connection to take another
        // request.
        sendAll(fd, chunk("data: two\n\n") + "0\r\n\r\n");
        continue;
      }
      const std::string body = "hello from origin";
      // A missing header reads as an empty string and means keep-alive. The lookup adds that empty
      // entry to the local copy only, as seen_ already has its own.
      bool close = iequals(s.headers["connection"], "close");
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n" + body);
      if (close) return;
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards the two flags and the three vectors below while threads are running. port_ and
  // listenFd_ are set before the acceptor starts and need no lock.
  std::mutex mu_;
  std::condition_variable released_;
  bool release_ = false;
  bool stopping_ = false;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
};

// ---- The fake connector as a child process ----

std::vector<std::string> environmentFor(const std::string& dir, const std::vector<std::string>& extra) {
  // Inherited TUNNEL_ and WAYLOFT_ variables are dropped so that the developer's own shell cannot
  // change a result. The extras are added after the filter and may therefore use these prefixes.
  std::vector<std::string> env;
  for (auto& e : currentEnvironment()) {
    if (e.starts_with("TUNNEL_") || e.starts_with("WAYLOFT_")) continue;
    env.push_back(e);
  }
  env.push_back("WAYLOFT_FAKE_CONNECTOR_DIR=" + dir);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The order matters to the quick tunnel test, which compares these arguments with the list that
// the fake records.
std::vector<std::string> quickArgs(int metricsPort, int gatewayPort) {
  return {"tunnel", "--no-autoupdate", "--metrics", "127.0.0.1:" + std::to_string(metricsPort), "--url",
          "http://127.0.0.1:" + std::to_string(gatewayPort)};
}

// Carries no origin and no token: the tests supply the origin through knobs.json and the token
// through TUNNEL_TOKEN.
std::vector<std::string> domainArgs(int metricsPort) {
  return {"tunnel", "--no-autoupdate", "--metrics", "127.0.0.1:" + std::to_string(metricsPort), "run"};
}

// Owns one fake process and a thread that collects its output lines. The sandbox is held by
// reference and must outlive this object.
class RunningFake {
 public:
  RunningFake(const test::Sandbox& box, const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : box_(box) {
    ProcessOptions options;
    options.args = {test::fakeProgram("fake_connector")};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.environment = environmentFor(box.path(), env);
    auto p = Process::spawn(options);
    if (!p.ok()) {
      // ASSERT macros cannot be used in a constructor, so the failure is recorded by hand. proc_
      // then stays empty, which the destructor checks.
      ADD_FAILURE() << p.error().message;
      return;
    }
    proc_ = std::move(p).value();
    // Reading all the time keeps the child from blocking on a full pipe. The thread ends when the
    // output does, so it can be joined once the child is gone.
    reader_ = std::thread([this] {
      LineReader lines(proc_->outputFd(), 1 << 20);
      while (auto line = lines.next()) {
        std::lock_guard lock(mu_);
        lines_.push_back(*line);
      }
    });
  }

  // Uses SIGKILL because a fake may be told to ignore SIGINT. The process has to end before the
  // join, as the reader waits for the end of its output. After stop() there is nothing left to do.
  ~RunningFake() {
    if (!proc_) return;
    proc_->signal(SIGKILL);
    proc_->wait();
    reader_.join();
  }

  Process& process() { return *proc_; }

  // The record the fake writes once it listens.
  nlohmann::json record() {
    std::string path = box_.file(std::to_string(proc_->pid()) + ".json");
    nlohmann::json j;
    test::waitFor([&] { return ::access(path.c_str(), F_OK) == 0; });
    // Parsing without exceptions turns bad JSON into a discarded value, which the callers'
    // is_object() checks reject.
    j = nlohmann::json::parse(test::readFile(path), nullptr, false);
    return j;
  }

  bool waitForLine(const std::string& part) {
    return test::waitFor([&] { return !lineWith(part).empty(); });
  }
  // Returns a copy of the first matching line, or an empty string if there is none so far. Use
  // waitForLine for output that may still be on its way.
  std::string lineWith(const std::string& part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return l;
    }
    return {};
  }

  // Joining the reader before returning means that lineWith sees the complete output afterwards.
  // process() and record() must not be called any more, since proc_ is empty from then on.
  ExitStatus stop(int sig) {
    proc_->signal(sig);
    ExitStatus st = proc_->wait();
    reader_.join();
    proc_.reset();
    return st;
  }

 private:
  const test::Sandbox& box_;
  std::unique_ptr<Process> proc_;
  std::thread reader_;
  // Guards lines_, which the reader thread fills while the test searches it.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// "https://" + one DNS label of [a-z0-9-] + the quick tunnel domain. (No <regex>: GCC 12 gives a
// false -Wmaybe-uninitialized inside it under -fsanitize, which breaks the -Werror sanitizer build.)
bool isQuickURL(std::string_view url, std::string_view domain) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme) || !url.ends_with(domain)) return false;
  std::string_view label = url.substr(scheme.size(), url.size() - scheme.size() - domain.size());
  return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

TEST(FakeConnector, QuickTunnelForwardsVisitorsAndCountsThem) {
  test::Sandbox box;
  Origin origin;
  int metricsPort = freePort();
  auto args = quickArgs(metricsPort, origin.port());
  RunningFake fake(box, args, {"WAYLOFT_QUICK_TUNNEL_DOMAIN=quick.example.test"});

  nlohmann::json rec = fake.record();
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["pid"], fake.process().pid());
  EXPECT_EQ(rec["args"], args);
  EXPECT_EQ(rec["metricsAddress"], "127.0.0.1:" + std::to_string(metricsPort));
  EXPECT_EQ(rec["mode"], "quick");
  auto env = rec["env"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(env.begin(), env.end(), "WAYLOFT_QUICK_TUNNEL_DOMAIN=quick.example.test"), env.end());
  std::string url = rec["url"];
  EXPECT_TRUE(isQuickURL(url, ".quick.example.test")) << url;
  int edgePort = rec["edgePort"];

  // Registration has to come first, because /ready is expected to report one ready connection.
  ASSERT_TRUE(fake.waitForLine("Registered tunnel connection connIndex=0"));
  EXPECT_FALSE(fake.lineWith(url).empty()) << "the URL is printed";

  auto ready = httpGet(metricsPort, "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, R"({"status":200,"readyConnections":1})");
  auto missing = httpGet(metricsPort, "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  // Two requests on one kept-alive visitor connection.
  int fd = connectTo(edgePort);
  ASSERT_GE(fd, 0);
  std::string buf;
  sendAll(fd, "GET /first?a=1 HTTP/1.1\r\nHost: visitor.test\r\nX-Fake-Client-IP: 198.51.100.20\r\n"
              "X-Forwarded-For: 10.0.0.1\r\n\r\n");
  auto first = readResponse(fd, buf);
  // Sent only after the first answer was read, and read into the same buf, so both requests share
  // one visitor connection in a known order.
  sendAll(fd, "GET /second HTTP/1.1\r\nHost: visitor.test\r\nConnection: close\r\n\r\n");
  auto second = readResponse(fd, buf);
  ::close(fd);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "hello from origin");
  EXPECT_EQ(second->body, "hello from origin");

  auto seen = origin.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The origin must see the tunnel's public host name, not the visitor.test that the visitor sent.
  std::string host = url.substr(std::string("https://").size());
  EXPECT_EQ(seen[0].target, "/first?a=1");
  EXPECT_EQ(seen[0].headers["host"], host);
  EXPECT_EQ(seen[0].headers["cf-connecting-ip"], "198.51.100.20");
  // Checked with count, since operator[] would add the missing header.
  EXPECT_EQ(seen[0].headers.count("x-fake-client-ip"), 0u);
  // The visitor's own value is kept and the client address is appended to it.
  EXPECT_EQ(seen[0].headers["x-forwarded-for"], "10.0.0.1, 198.51.100.20");
  EXPECT_EQ(seen[0].headers["x-forwarded-proto"], "https");
  EXPECT_EQ(seen[1].headers["host"], host);
  // The second request names no client address, so the fake's default is expected.
  EXPECT_EQ(seen[1].headers["cf-connecting-ip"], "203.0.113.7");
  EXPECT_EQ(seen[1].connection, seen[0].connection) << "the origin connection is kept alive";

  auto metrics = httpGet(metricsPort, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // Two requests are expected to appear as two series that add up to 2, not as one series with the
  // value 2.
  EXPECT_EQ(metric(metrics->body, "cloudflared_tunnel_total_requests"), std::make_pair(2.0, 2));
  EXPECT_EQ(metric(metrics->body, "cloudflared_tunnel_request_errors").first, 0);
  EXPECT_EQ(metric(metrics->body, "cloudflared_tunnel_concurrent_requests_per_tunnel").first, 0);
  EXPECT_NE(metrics->body.find("# TYPE cloudflared_tunnel_total_requests counter"), std::string::npos);
}

TEST(FakeConnector, StreamsAnswersAndPassesUpgrades) {
  test::Sandbox box;
  Origin origin;
  int metricsPort = freePort();
  RunningFake fake(box, quickArgs(metricsPort, origin.port()));
  int edgePort = fake.record()["edgePort"];

  // The first event must arrive while the origin still holds back the second.
  int fd = connectTo(edgePort);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string buf;
  // The origin sends the second event only after releaseStream(), so a fake that collected the
  // whole answer first would make this read time out.
  ASSERT_TRUE(readUntil(fd, buf, "data: one\n\n"));
  EXPECT_EQ(buf.find("data: two"), std::string::npos);
  auto during = httpGet(metricsPort, "/metrics");
  ASSERT_TRUE(during);
  // The open stream is the one request in progress; the metrics request itself is not counted.
  EXPECT_EQ(metric(during->body, "cloudflared_tunnel_concurrent_requests_per_tunnel").first, 1);
  origin.releaseStream();
  EXPECT_TRUE(readUntil(fd, buf, "data: two\n\n"));
  EXPECT_TRUE(readUntil(fd, buf, "\r\n0\r\n\r\n")) << "the chunked answer ends properly";
  ::close(fd);

  fd = connectTo(edgePort);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  // The old text already contains a blank line, so without clearing it readUntil would succeed
  // before the new answer came.
  buf.clear();
  ASSERT_TRUE(readUntil(fd, buf, "\r\n\r\n"));
  EXPECT_TRUE(buf.starts_with("HTTP/1.1 101 ")) << buf;
  buf.clear();
  // The bytes outside ASCII check that upgraded traffic passes through unchanged.
  sendAll(fd, "raw frame bytes \x81\x05");
  EXPECT_TRUE(readUntil(fd, buf, "raw frame bytes \x81\x05"));
  ::close(fd);
}

TEST(FakeConnector, DomainTunnelFollowsTheKnobsOfEachStart) {
  test::Sandbox box;
  Origin origin;
  const std::string token = "eyJhIjoiMDEyMzQ1Njc4OWFiY2RlZiIsInQiOiJ0dW5uZWwiLCJzIjoic2VjcmV0In0";
  // Written before the fake starts, so that this start finds its origin, host name and client
  // address.
  box.write("knobs.json", nlohmann::json{{"origin", "http://127.0.0.1:" + std::to_string(origin.port())},
                                         {"hostname", "app.example.test"},
                                         {"clientIP", "192.0.2.44"},
                                         {"lines", {"token " + token + " in a line"}}}
                              .dump());
  {
    // The inner scope ends the first fake before the knobs are rewritten for the second.
    int metricsPort = freePort();
    RunningFake fake(box, domainArgs(metricsPort), {"TUNNEL_TOKEN=" + token});
    nlohmann::json rec = fake.record();
    EXPECT_EQ(rec["mode"], "domain");
    EXPECT_EQ(rec["url"], "https://app.example.test");
    auto env = rec["env"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(env.begin(), env.end(), "TUNNEL_TOKEN=" + token), env.end());
    EXPECT_TRUE(fake.waitForLine("token " + token + " in a line"));

    auto r = httpGet(rec["edgePort"], "/app");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto seen = origin.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers["host"], "app.example.test");
    EXPECT_EQ(seen[0].headers["cf-connecting-ip"], "192.0.2.44");
  }

  // The next start reads the knobs again: an origin that is gone and no registration.
  box.write("knobs.json", nlohmann::json{{"origin", "http://127.0.0.1:" + std::to_string(freePort())},
                                         {"noRegister", true}}
                              .dump());
  int metricsPort = freePort();
  RunningFake fake(box, domainArgs(metricsPort), {"TUNNEL_TOKEN=" + token});
  nlohmann::json rec = fake.record();
  auto ready = httpGet(metricsPort, "/ready");
  ASSERT_TRUE(ready);
  // Without a registration the tunnel reports itself as not ready, yet its edge port still
  // answers, as the next request shows.
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, R"({"status":503,"readyConnections":0})");
  auto r = httpGet(rec["edgePort"], "/app");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  auto metrics = httpGet(metricsPort, "/metrics");
  ASSERT_TRUE(metrics);
  // A failed request counts as an error and also in the total.
  EXPECT_EQ(metric(metrics->body, "cloudflared_tunnel_request_errors").first, 1);
  EXPECT_EQ(metric(metrics->body, "cloudflared_tunnel_total_requests").first, 1);
  EXPECT_TRUE(fake.lineWith("Registered tunnel connection").empty());
  EXPECT_TRUE(fake.waitForLine("Unable to reach the origin service"));
}

TEST(FakeConnector, SignalsEndItAsTheConnectorWould) {
  test::Sandbox box;
  Origin origin;
  struct Case {
    int signal;
    std::string line;
  };
  for (const Case& c : {Case{SIGINT, "Initiating graceful shutdown due to signal interrupt"},
                        Case{SIGTERM, "Initiating graceful shutdown due to signal terminated"}}) {
    RunningFake fake(box, quickArgs(freePort(), origin.port()));
    // The record appears once the fake listens, so the signal does not reach it in the middle of
    // starting.
    ASSERT_TRUE(fake.record().is_object());
    EXPECT_EQ(fake.stop(c.signal).describe(), "exit status 0") << c.line;
    // No waiting is needed, because stop() has already collected all of the output.
    EXPECT_FALSE(fake.lineWith(c.line + " ...").empty()) << c.line;
  }

  box.write("knobs.json", R"({"ignoreSigint": true})");
  RunningFake stubborn(box, quickArgs(freePort(), origin.port()));
  ASSERT_TRUE(stubborn.record().is_object());
  stubborn.process().signal(SIGINT);
  // An empty result means the process was still running after 300 ms.
  EXPECT_FALSE(stubborn.process().waitFor(300ms).has_value()) << "SIGINT is ignored";
  // SIGKILL cannot be ignored, so it ends the fake whatever the knobs say.
  EXPECT_EQ(stubborn.stop(SIGKILL).describe(), "signal: killed");
}

TEST(FakeConnector, VersionKnobsAndRefusedCommandLines) {
  // One run of the fake that ends by itself. Empty knobs mean that no knobs.json is written, and
  // output is compared in full, so an extra line fails the case too. The long line case expects
  // 70000 characters and a newline, 70001 bytes in all.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string knobs;
    std::vector<std::string> env;
    std::string output;
    std::string status;
  };
  const std::string metrics = "127.0.0.1:" + std::to_string(freePort());
  const Case cases[] = {
      {"version", {"--version"}, "", {}, "cloudflared version 2026.1.0 (built 2026-01-01-0000 UTC)\n", "exit status 0"},
      {"version from the knobs", {"--version"}, R"({"versionOutput": "something else", "versionExit": 3})", {},
       "something else\n", "exit status 3"},
      {"quick tunnel that ends at once", quickArgs(1, 2), R"({"exitImmediately": 7, "lines": ["first", "second"]})", {},
       "first\nsecond\n", "exit status 7"},
      {"a long line", quickArgs(1, 2), R"({"exitImmediately": 0, "longLineBytes": 70000})", {},
       std::string(70000, 'x') + "\n", "exit status 0"},
      {"missing --no-autoupdate", {"tunnel", "--metrics", metrics, "--url", "http://127.0.0.1:2"}, "", {},
       "fake cloudflared: unexpected command line: tunnel --metrics " + metrics + " --url http://127.0.0.1:2\n",
       "exit status 1"},
      {"metrics on every interface", {"tunnel", "--no-autoupdate", "--metrics", "0.0.0.0:5000", "--url", "http://127.0.0.1:2"},
       "", {}, "fake cloudflared: --metrics must be 127.0.0.1:PORT, not 0.0.0.0:5000\n", "exit status 1"},
      {"origin off the loopback host", {"tunnel", "--no-autoupdate", "--metrics", metrics, "--url", "http://192.168.1.5:80"},
       "", {}, "fake cloudflared: --url must be http://127.0.0.1:PORT, not http://192.168.1.5:80\n", "exit status 1"},
      {"run without a token", domainArgs(1), "", {},
       "fake cloudflared: \"tunnel run\" needs TUNNEL_TOKEN in the environment\n", "exit status 1"},
  };
  for (const auto& c : cases) {
    // A new sandbox for each case keeps the knobs of one from reaching the next.
    test::Sandbox box;
    if (!c.knobs.empty()) box.write("knobs.json", c.knobs);
    std::vector<std::string> args = {test::fakeProgram("fake_connector")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runCaptured(args, 10s, 1 << 20, environmentFor(box.path(), c.env));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->output, c.output) << c.name;
    EXPECT_EQ(r->status.describe(), c.status) << c.name;
  }

  test::Sandbox box;
  // Here the fake starts as usual and ends by itself after 100 ms, well within the 10 second
  // limit. The registration line checked below shows that it did run as a tunnel first.
  box.write("knobs.json", R"({"exitAfterMs": 100, "exitCode": 3})");
  auto ended = runCaptured({test::fakeProgram("fake_connector"), "tunnel", "--no-autoupdate", "--metrics", metrics,
                            "--url", "http://127.0.0.1:2"},
                           10s, 1 << 20, environmentFor(box.path(), {}));
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->status.describe(), "exit status 3") << "a tunnel that ends on its own";
  EXPECT_NE(ended->output.find("Registered tunnel connection connIndex=0"), std::string::npos);

  // The fake hangs for 5000 ms against a limit of 300 ms. The run still counts as ok, and only
  // timedOut tells that it was cut off.
  box.write("knobs.json", R"({"versionHangMs": 5000})");
  auto r = runCaptured({test::fakeProgram("fake_connector"), "--version"}, 300ms, 1 << 20, environmentFor(box.path(), {}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timedOut) << "a hanging version check is cut off";
}

}  // namespace
}  // namespace wl
