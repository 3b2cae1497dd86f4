// The control server and the process entry, checked from outside: every test starts the real
// binary and talks to it over loopback.
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "http/curl.hpp"
#include "support/app_process.hpp"
#include "support/raw_http.hpp"
#include "support/sandbox.hpp"

namespace wl {
namespace {

using test::AppProcess;

// Result of one exchange made by call(). The status stays 0 when no response came back, so a later
// comparison with a real status fails instead of passing by chance. raw keeps the whole response,
// which the tests need for header lookups.
struct Answer {
  int status = 0;
  std::string body;
  http::ClientResponse raw;
};

// GoogleTest builds a new fixture for each test, so every test here has its own process, port,
// token and configuration folder, and nothing one test stores can reach the next.
class ControlTest : public ::testing::Test {
 protected:
  // The fatal assertion matters: when the URL does not appear, GoogleTest skips the test body,
  // which would otherwise ask for an address and token that were never announced. The collected
  // output is attached to show why start-up failed.
  void SetUp() override {
    app_ = std::make_unique<AppProcess>(std::vector<std::string>{"-headless"},
                                        std::vector<std::string>{"XDG_CONFIG_HOME=" + sandbox_.path(), "WAYLOFT_PERSIST"});
    ASSERT_TRUE(app_->waitForURL()) << app_->output();
  }

  // Sends one request to the fixture's process. Headers given by the caller go first and the right
  // bearer token is added last; with withToken false nothing is added, so a test can send no
  // Authorization field or a wrong one of its own. A transport error is recorded as a non-fatal
  // failure and yields a default Answer, after which the calling test goes on.
  Answer call(const std::string& method, const std::string& target, std::vector<std::string> headers = {},
              std::string body = {}, bool withToken = true) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + app_->address() + target;
    req.headers = std::move(headers);
    if (withToken) req.headers.push_back("Authorization: Bearer " + app_->token());
    req.body = std::move(body);
    http::Client client;
    auto res = client.send(req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message);
    if (!res) return {};
    return {res->status, res->body, *res};
  }

  // Declared before app_ because members are destroyed in reverse order: the process object goes
  // first, while its configuration folder still exists.
  test::Sandbox sandbox_;
  std::unique_ptr<AppProcess> app_;
};

// The token is 64 lowercase hex digits in the URL's fragment, the part a browser keeps to itself
// and does not send with a request. The second process runs beside the first on the same
// configuration folder, so different tokens show that the token is not taken from anything stored
// there.
TEST_F(ControlTest, PrintsDashboardURLWithFreshToken) {
  EXPECT_TRUE(std::regex_match(app_->url(), std::regex(R"(http://127\.0\.0\.1:[0-9]+/#[0-9a-f]{64})"))) << app_->url();
  AppProcess second({"-headless"}, {"XDG_CONFIG_HOME=" + sandbox_.path()});
  ASSERT_TRUE(second.waitForURL());
  EXPECT_NE(second.token(), app_->token());
}

TEST_F(ControlTest, GuardsInOrder) {
  const std::string host = "Host: " + app_->address();
  const std::string localhost = "Host: localhost:" + std::to_string(app_->port());
  const std::string origin = "Origin: http://" + app_->address();
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    bool token;
    int status;
    std::string body;  // expected exactly, when not empty
  };
  const std::vector<Case> cases = {
      {"static without token", "GET", "/", {}, false, 200, ""},
      {"api without token", "GET", "/api/state", {}, false, 403, "Forbidden\n"},
      {"wrong token", "GET", "/api/state", {"Authorization: Bearer 00"}, false, 403, "Forbidden\n"},
      {"token and one more character", "GET", "/api/state", {"Authorization: Bearer " + app_->token() + "0"}, false,
       403, "Forbidden\n"},
      {"token less its last character", "GET", "/api/state",
       {"Authorization: Bearer " + app_->token().substr(0, app_->token().size() - 1)}, false, 403, "Forbidden\n"},
      {"token not bearer", "GET", "/api/state", {"Authorization: " + app_->token()}, false, 403, "Forbidden\n"},
      {"localhost static", "GET", "/", {localhost}, false, 403, "Forbidden\n"},
      {"localhost api", "GET", "/api/state", {localhost}, true, 403, "Forbidden\n"},
      {"host without port", "GET", "/", {"Host: 127.0.0.1"}, false, 403, "Forbidden\n"},
      {"host ending with the address", "GET", "/api/state", {"Host: x" + app_->address()}, true, 403, "Forbidden\n"},
      {"host starting with the address", "GET", "/", {"Host: " + app_->address() + "0"}, false, 403, "Forbidden\n"},
      {"forged host", "GET", "/api/state", {"Host: evil.example:" + std::to_string(app_->port())}, true, 403, "Forbidden\n"},
      {"foreign origin", "GET", "/api/state", {"Origin: http://evil.example"}, true, 403, "Forbidden\n"},
      {"null origin", "GET", "/api/state", {"Origin: null"}, true, 403, "Forbidden\n"},
      {"own origin", "GET", "/api/state", {origin}, true, 200, ""},
      {"no origin", "GET", "/api/state", {}, true, 200, ""},
      {"POST state", "POST", "/api/state", {}, true, 404, "404 page not found\n"},
      {"GET start", "GET", "/api/start", {}, true, 404, "404 page not found\n"},
      {"unknown api", "GET", "/api/nothing", {}, true, 404, "404 page not found\n"},
      {"screen GET", "GET", "/api/screen/open", {}, true, 405, "Method not allowed\n"},
      {"screen POST unknown", "POST", "/api/screen/open?id=abc", {}, true, 409, "Start this screen session first\n"},
      {"screen POST any", "POST", "/api/screen/whatever", {}, true, 409, "Start this screen session first\n"},
      {"stop unknown id", "POST", "/api/stop?id=nothing", {}, true, 200, "{}"},
      {"stop-all", "POST", "/api/stop-all", {}, true, 200, "{}"},
      {"remove unknown", "POST", "/api/remove?id=nothing", {}, true, 400, "Tunnel not found\n"},
      {"restart unknown", "POST", "/api/restart?id=nothing", {}, true, 400, "Stop the tunnel before restarting\n"},
      {"auth unknown", "POST", "/api/auth?id=nothing", {}, true, 400, "Tunnel not found\n"},
      {"missing file", "GET", "/nothing.js", {}, false, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // POST rows send an empty JSON object, so routes that read a body get one that parses and the
    // expected answer comes from the guard or the route's own check.
    std::string body = c.method == "POST" ? "{}" : "";
    auto a = call(c.method, c.target, c.headers, body, c.token);
    EXPECT_EQ(a.status, c.status);
    // An empty expectation means the body is not compared, as for the dashboard page and the
    // state, whose contents are checked in tests of their own.
    if (!c.body.empty()) { EXPECT_EQ(a.body, c.body); }
    // Every answer of every path carries the three security headers.
    EXPECT_EQ(a.raw.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.raw.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.raw.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'");
    // Refusals are plain text, even under /api/, while successful API answers are JSON. A
    // successful static answer matches neither branch; its type depends on the file and is checked
    // in ServesDashboardFiles.
    if (c.status >= 400) { EXPECT_EQ(a.raw.header("Content-Type"), "text/plain; charset=utf-8"); }
    else if (c.target.starts_with("/api/")) { EXPECT_EQ(a.raw.header("Content-Type"), "application/json"); }
  }
}

// These requests carry no token on purpose. The token sits in the URL's fragment, which does not
// reach the server, so the page and its script and style must load without it.
TEST_F(ControlTest, ServesDashboardFiles) {
  auto index = call("GET", "/", {}, {}, false);
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.raw.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Wayloft"), std::string::npos);

  // The page has one address, "/". Its file name answers with a redirect, and the test sees the
  // 301 itself rather than the page behind it.
  auto redirect = call("GET", "/index.html", {}, {}, false);
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.raw.header("Location"), "/");

  auto script = call("GET", "/app.js", {}, {}, false);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.raw.header("Content-Type"), "text/javascript; charset=utf-8");
  auto style = call("GET", "/style.css", {}, {}, false);
  EXPECT_EQ(style.raw.header("Content-Type"), "text/css; charset=utf-8");
}

// The dashboard takes its two outside links from the settings and its platform words from the
// program, so neither is written into the page.
TEST_F(ControlTest, PageLinksFromSettingsAndPlatformWords) {
  // The settings come from the environment, so this needs a second process started with them. The
  // fixture's process runs without them and serves for the comparison with the defaults at the
  // end. call() talks to the fixture's process, which is why the request to this one is built by
  // hand.
  AppProcess app({"-headless"}, {"XDG_CONFIG_HOME=" + sandbox_.path(), "WAYLOFT_STATUS_PAGE_URL=http://status.test/",
                                 "WAYLOFT_TOKEN_PAGE_URL=http://tokens.test/new"});
  ASSERT_TRUE(app.waitForURL()) << app.output();
  http::ClientRequest req;
  req.url = "http://" + app.address() + "/api/page";
  http::Client client;
  // The same request is sent twice, first without the token and then with it, so the 403 can be
  // due to nothing but the missing Authorization field.
  auto refused = client.send(req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  req.headers.push_back("Authorization: Bearer " + app.token());
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(res->status, 200);
  // ordered_json keeps the keys in the order they were sent. The plain json type sorts them, and
  // since the expected keys happen to be in alphabetical order, it would hide a change of order.
  auto page = nlohmann::ordered_json::parse(res->body);
  std::vector<std::string> keys;
  for (auto it = page.begin(); it != page.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"statusPageURL", "tokenPageURL", "words"}));
  EXPECT_EQ(page["statusPageURL"], "http://status.test/");
  EXPECT_EQ(page["tokenPageURL"], "http://tokens.test/new");
  EXPECT_EQ(page["words"], nlohmann::ordered_json::parse(R"({
    "secretStore": "the keyring", "secretStoreFull": "the Secret Service keyring", "thisComputer": "this computer",
    "desktopApp": "the desktop application", "configFolder": "the configuration folder", "systemName": "Linux",
    "requirements": "Linux · x86-64 & ARM64", "systemSettings": "your desktop's settings", "copyKeys": "Ctrl+C"})"));

  // Without the variables the compiled defaults are served.
  auto defaults = nlohmann::json::parse(call("GET", "/api/page").body);
  EXPECT_EQ(defaults["statusPageURL"], "https://www.cloudflarestatus.com/");
  EXPECT_EQ(defaults["tokenPageURL"], "https://dash.cloudflare.com/profile/api-tokens");
}

TEST_F(ControlTest, StateOfAnEmptyProcess) {
  auto a = call("GET", "/api/state");
  ASSERT_EQ(a.status, 200);
  // The state ends with a newline, unlike the bare "{}" that the stop routes answer with.
  ASSERT_TRUE(a.body.ends_with("}\n"));
  auto state = nlohmann::ordered_json::parse(a.body);
  std::vector<std::string> keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "connector", "installed", "storageError", "tunnels"}));
  EXPECT_TRUE(state["account"].is_null());
  EXPECT_TRUE(state["tunnels"].is_array());
  EXPECT_TRUE(state["tunnels"].empty());
  EXPECT_EQ(state["storageError"], "");
  // The two values are compared with each other and not with a fixed one, so the test holds
  // whether or not a connector is installed on the machine.
  EXPECT_EQ(state["installed"], state["connector"]["installed"]);
}

// Every case is answered with 400, so the message is what tells which rule refused the body. The
// cases therefore differ from an acceptable request in the one point they are about, as far as
// possible.
TEST_F(ControlTest, StartBodyRules) {
  struct Case {
    std::string name, body, answer;
  };
  // 39 bytes before the name, 4096 letters and 2 closing bytes make 4137, which is 41 over the
  // limit. The name also breaks the 80-character rule, so the answer shows that the size is judged
  // first.
  std::string big = R"({"target":"http://localhost:1","name":")" + std::string(4096, 'a') + "\"}";
  std::string exact(4096, ' ');
  // The object {"mode":"x"} is exactly 12 characters long, so replacing 12 spaces leaves the
  // length at 4096. The spaces after it are valid JSON whitespace, and the body gets as far as the
  // check of the mode.
  exact.replace(0, 12, R"({"mode":"x"})");
  // The first 4096 bytes are the same valid object as in exact. A reader that merely cut the body
  // at the limit would answer "Unknown tunnel type", so "Invalid request" proves that the extra
  // byte is noticed.
  std::string over = exact + " ";
  const std::vector<Case> cases = {
      {"oversized", big, "Invalid request\n"},
      {"4096 bytes is read", exact, "Unknown tunnel type\n"},
      {"4097 bytes is refused", over, "Invalid request\n"},
      {"not JSON", "target=x", "Invalid request\n"},
      {"array", "[1]", "Invalid request\n"},
      {"wrong type", R"({"target": 5})", "Invalid request\n"},
      {"keys in any case", R"({"Target":"ftp://localhost"})",
       "Use an http:// or https:// local URL without credentials or a fragment\n"},
      {"only the first value", R"({"target":"http://192.168.1.5:80"} {"target":)", "Use localhost, 127.0.0.1, or ::1\n"},
      {"capital Quick", R"({"target":"http://localhost:3000","mode":"Quick"})", "Unknown tunnel type\n"},
      {"auth rule", R"({"target":"http://localhost:3000","auth":{"enabled":true,"username":"u"}})",
       "Set a username and password before enabling authentication\n"},
      {"long name", R"({"target":"http://localhost:3000","name":")" + std::string(81, 'n') + "\"}",
       "Tunnel name must be 80 characters or fewer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("POST", "/api/start", {"Content-Type: application/json"}, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.answer);
  }
  // Nothing was started by any of them.
  auto state = nlohmann::json::parse(call("GET", "/api/state").body);
  EXPECT_TRUE(state["tunnels"].empty());
}

TEST_F(ControlTest, UnfinishedHeadIsCutAfterFiveSeconds) {
  // On a fresh connection, and on one kept alive after a whole exchange: the time-out starts
  // with the head's first byte either way.
  for (bool afterOneRequest : {false, true}) {
    SCOPED_TRACE(afterOneRequest ? "after one request" : "first request");
    int fd = test::connectLoopback(app_->port());
    ASSERT_GE(fd, 0);
    std::string host = "Host: " + app_->address() + "\r\n";
    if (afterOneRequest) {
      ASSERT_TRUE(test::sendAll(fd, "GET /style.css HTTP/1.1\r\n" + host + "\r\n"));
      auto first = test::readAnswer(fd, std::chrono::seconds(5), true);
      EXPECT_EQ(first.status(), 200);
      // If the server had closed here, the second round would no longer test a connection that was
      // kept alive.
      EXPECT_FALSE(first.closed);
    }
    // The blank line that ends a head is left out, and the lines sent are otherwise valid, so the
    // server has nothing to do but wait for more.
    ASSERT_TRUE(test::sendAll(fd, "GET / HTTP/1.1\r\n" + host));
    auto start = std::chrono::steady_clock::now();
    auto rest = test::readAnswer(fd, std::chrono::seconds(10));
    auto waited = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_TRUE(rest.closed);
    // The connection is closed without a word: no error answer is sent for a head that never
    // ended.
    EXPECT_EQ(rest.text, "");
    // The clock here starts after the send returns, when the server's own may already be running,
    // so a little less than 5 seconds is accepted. The upper bound stays below the 10 seconds the
    // read may take, so a read that merely ran out of time does not count as a close.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LE(waited, std::chrono::milliseconds(8000));
  }
}

// Requests no browser sends, each on its own connection: answered by the HTTP layer once, with
// the control server's security fields, then closed; the process goes on serving.
TEST_F(ControlTest, HostileRequestsAreRefusedAndTheProcessKeepsServing) {
  const std::string host = "Host: " + app_->address() + "\r\n";
  const std::string token = "Authorization: Bearer " + app_->token() + "\r\n";
  // A second request hidden in the body: answered only if the body were taken for the next request.
  const std::string smuggled = "0\r\n\r\nGET /api/state HTTP/1.1\r\n" + host + token + "\r\n";
  struct Case {
    std::string name, request;
    int status;
  };
  // The hidden request carries the right Host and token, so it would be answered if it were ever
  // read as a request. It follows a "0" chunk, which would end a chunked body just before it.
  // Sizes the head cannot hold give 431 and ambiguous or malformed framing gives 400. "gzip,
  // chunked" gives 501 instead: its framing is clear, since chunked comes last, but the other
  // coding is not supported. The 65,534-byte field is the smallest refused here; one of 65,533
  // passes at the end of the test.
  const std::vector<Case> cases = {
      {"field of 65,535 bytes", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(65535, 'a') + "\r\n\r\n", 431},
      {"field of 65,534 bytes", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"Cookie of 93 KB", "GET / HTTP/1.1\r\n" + host + "Cookie: a=" + std::string(93 * 1024, 'c') + "\r\n\r\n", 431},
      {"head over 1 MiB", "GET / HTTP/1.1\r\n" + host + std::string(1100, 'X') + ": " + std::string(1 << 20, 'v') +
                              "\r\n\r\n", 431},
      {"final coding xchunked", "POST /api/stop HTTP/1.1\r\n" + host + token + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 400},
      {"chunked, identity", "POST /api/stop HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400},
      {"chunked then identity field", "POST /api/stop HTTP/1.1\r\n" + host + token +
                                          "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, 400},
      {"empty coding", "POST /api/stop HTTP/1.1\r\n" + host + token + "Transfer-Encoding: \r\n\r\n" + smuggled, 400},
      {"chunked twice", "POST /api/stop HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked, chunked\r\n\r\n" + smuggled, 400},
      {"gzip, chunked", "POST /api/stop HTTP/1.1\r\n" + host + token + "Transfer-Encoding: gzip, chunked\r\n\r\n" + smuggled, 501},
      {"chunked in HTTP/1.0", "POST /api/stop HTTP/1.0\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n" + smuggled, 400},
      {"two Host fields", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad chunk size", "POST /api/start HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
      {"trailer field of 70,000 bytes", "POST /api/start HTTP/1.1\r\n" + host + token +
                                            "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes go over a plain socket because an HTTP client library would build valid framing of
    // its own.
    auto a = test::rawExchange(app_->port(), c.request);
    EXPECT_EQ(a.status(), c.status) << a.text.substr(0, 300);
    EXPECT_TRUE(a.closed);
    // A second status line in what came back would mean that part of the body was taken for
    // another request.
    EXPECT_EQ(a.answers(), 1) << a.text.substr(0, 600);
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    // A normal request on a separate connection after every case pins a crash or hang to the case
    // that caused it.
    EXPECT_EQ(call("GET", "/api/state").status, 200) << app_->output();
  }
  // A wait of zero only asks for the exit status; an empty result means that the process is still
  // running.
  EXPECT_FALSE(app_->waitFor(std::chrono::milliseconds(0))) << app_->output();
  // An HTTP/1.0 request may leave Host out; it then fails the Host guard, not the framing rules.
  EXPECT_EQ(test::rawExchange(app_->port(), "GET / HTTP/1.0\r\n\r\n").status(), 403);
  // A field just under Beast's 64 KiB is read as any other.
  EXPECT_EQ(test::rawExchange(app_->port(), "GET /style.css HTTP/1.0\r\n" + host + "X-Big: " + std::string(65533, 'a') + "\r\n\r\n").status(), 200);
}

// The redirect's target is the request path as sent, cut before "index.html" and without the
// query: "/sub/index.html?x" style requests would lead to "/sub/". Targets are sent over a raw
// socket so that they arrive byte for byte.
TEST_F(ControlTest, IndexRedirectStaysOnThisSite) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // "%2F" is a slash once decoded, and a Location starting with "//" names a host, so the escape
  // has to survive unchanged. Browsers treat a backslash like a slash, which is why that form gets
  // no redirect either. The full URL and the incomplete escape "%2" are also answered with 404.
  const std::vector<Case> cases = {
      {"/index.html", 301, "/"},
      {"/index.html?x=1", 301, "/"},
      {"/sub/index.html", 301, "/sub/"},
      // Decoded, these would split the head or name another host; as sent they are paths here.
      {"/%0d%0aX-Injected:%20yes%0d%0a/index.html", 301, "/%0d%0aX-Injected:%20yes%0d%0a/"},
      {"/%2Fevil.example/index.html", 301, "/%2Fevil.example/"},
      {"//evil.example/index.html", 404, ""},
      {"/\\evil.example/index.html", 404, ""},
      {"http://evil.example/index.html", 404, ""},
      {"/%2/index.html", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = test::rawExchange(app_->port(), "GET " + c.target + " HTTP/1.1\r\nHost: " + app_->address() +
                                                 "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status(), c.status) << a.text.substr(0, 300);
    // The 404 rows expect an empty string here, which stands for a missing Location field.
    EXPECT_EQ(a.header("Location"), c.location);
    EXPECT_EQ(a.header("X-Injected"), "");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
  }
}

// A body over its route's limit is answered without being read (the client has sent only the
// head here, so an answer that waited for the body would never come) and the connection closes.
TEST_F(ControlTest, OverLimitBodiesAreAnsweredUnreadAndClose) {
  struct Case {
    std::string target;
    std::size_t limit;
    int status;
    std::string body;
  };
  // Most rows answer with the route's own message for a bad body. "/api/auth?id=x" names an
  // unknown tunnel, but complains about the body and not the tunnel, so the size is checked before
  // the lookup. "/api/stop" does not depend on its body and still answers 200, but its connection
  // closes like the others.
  const std::vector<Case> cases = {
      {"/api/start", 4096, 400, "Invalid request\n"},
      {"/api/preferences", 1024, 400, "Invalid preferences\n"},
      {"/api/account/link", 8192, 400, "Invalid account settings\n"},
      {"/api/auth?id=x", 4096, 400, "Invalid authentication settings\n"},
      {"/api/files/create", 16384, 400, "Invalid file share\n"},
      {"/api/files/stage", 1 << 20, 400, "Invalid file selection\n"},
      {"/api/video/create", 16384, 400, "Invalid file share\n"},
      {"/api/screen/create", 8192, 400, "Invalid session\n"},
      {"/api/stop?id=x", 64 * 1024, 200, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    int fd = test::connectLoopback(app_->port());
    ASSERT_GE(fd, 0);
    // The declared length is one over the limit, 4097 for "/api/start", but a single byte of the
    // body follows. The server can refuse in time only by going by Content-Length.
    ASSERT_TRUE(test::sendAll(fd, "POST " + c.target + " HTTP/1.1\r\nHost: " + app_->address() +
                                      "\r\nAuthorization: Bearer " + app_->token() + "\r\nContent-Length: " +
                                      std::to_string(c.limit + 1) + "\r\n\r\n{"));
    auto a = test::readAnswer(fd, std::chrono::seconds(10));
    ::close(fd);
    EXPECT_EQ(a.status(), c.status) << a.text;
    // The connection cannot be used again: the rest of the declared body was never read, and a
    // next request could not be told from it.
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.header("Connection"), "close");
    // Matching from the blank line to the end of the text checks the whole body, with nothing
    // before or after it.
    EXPECT_TRUE(a.text.ends_with("\r\n\r\n" + c.body)) << a.text;
  }
}

// The usual soft limit of 1,024 descriptors is raised at start: a thousand idle connections
// leave the dashboard reachable at once.
TEST(ControlDescriptors, ManyIdleConnectionsLeaveTheDashboardReachable) {
  // More than the soft limit of 1024, so a server that kept that limit could not hold all of these
  // connections at once.
  constexpr int kIdle = 1100;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Both processes need one descriptor per connection plus some for themselves, so a hard limit
  // below 1300 makes the test impossible rather than failed.
  if (lim.rlim_max < kIdle + 200) GTEST_SKIP() << "hard limit of " << lim.rlim_max << " descriptors";
  // The binary starts with the common desktop soft limit; this test needs more for its sockets.
  rlimit desktop{1024, lim.rlim_max};
  // A child process inherits the limits in force when it starts, so this has to come before
  // AppProcess is created.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
  test::Sandbox box;
  AppProcess app({"-headless"}, {"XDG_CONFIG_HOME=" + box.path()});
  // Raises the limit for this process alone; the server is already running and keeps the limits it
  // started with or has set itself.
  rlimit raised{lim.rlim_max, lim.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_TRUE(app.waitForURL()) << app.output();

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = test::connectLoopback(app.port());
    // Stops at the first failed connection, so that the size check below reports how many were
    // reached.
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), static_cast<std::size_t>(kIdle));
  // Queued behind the idle ones, the fresh request is answered well before their 5 s head
  // time-out would free descriptors.
  auto a = test::rawExchange(app.port(), "GET /style.css HTTP/1.1\r\nHost: " + app.address() + "\r\nConnection: close\r\n\r\n",
                             std::chrono::seconds(3));
  EXPECT_EQ(a.status(), 200);
  // The sockets are closed and the first limits put back, because later tests may run in this same
  // process.
  for (int fd : idle) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// A read error is not reported to the page: the route answers 200 with the default theme, just as
// if nothing had been chosen.
TEST_F(ControlTest, PreferencesThatCannotBeReadAreTheDefault) {
  // A folder where the file belongs opens, and then every read of it fails.
  std::filesystem::create_directories(sandbox_.file("Wayloft/preferences.json"));
  auto got = call("GET", "/api/preferences");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"theme\":\"system\"}\n");
}

// Asking for help is a success with exit code 0, and a bad flag or flag value ends with 2; both
// print the usage text. The binary has to exit by itself here, as no signal is sent.
TEST(ProcessEntry, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    bool usage;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, true},
      {{"-help"}, 0, true},
      {{"--help"}, 0, true},
      {{"-bogus"}, 2, true},
      {{"--headless=maybe"}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{test::wayloftBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The time limit keeps the test from hanging if a flag were accepted and the server started.
    auto out = runCaptured(argv, std::chrono::seconds(10));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code, c.exitCode);
    EXPECT_NE(out->output.find("-headless"), std::string::npos);
    EXPECT_NE(out->output.find("Run the local UI server without a native window (development)"), std::string::npos);
  }
}

TEST(ProcessEntry, FlagFormsRunAndStopCleanly) {
  // One and two dashes mean the same, and a value may follow "=". In the last row "ignored" is not
  // a flag and ends the parsing, so "-bogus" after it is accepted, though CommandLine shows that
  // it is refused in first place.
  for (std::vector<std::string> args : {std::vector<std::string>{"-headless"}, {"--headless"}, {"-headless=true"},
                                        {"--headless=false"}, {}, {"-headless", "ignored", "-bogus"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    test::Sandbox box;
    std::string sessionFile = box.file("session");
    AppProcess app(args, {"XDG_CONFIG_HOME=" + box.path(), "WAYLOFT_SESSION_FILE=" + sessionFile});
    ASSERT_TRUE(app.waitForURL()) << app.output();
    // The session file holds exactly the URL, readable by the owner alone.
    EXPECT_EQ(test::readFile(sessionFile), app.url());
    // The mask 0777 drops the file type bits from the mode and leaves the permissions to compare.
    struct stat st{};
    ASSERT_EQ(::stat(sessionFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // SIGTERM must lead to an orderly stop and not kill the process: the exit status has to be a
    // success and the session file has to be gone afterwards.
    app.signal(SIGTERM);
    auto status = app.waitFor(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();
    EXPECT_FALSE(std::filesystem::exists(sessionFile));
    // Without headless mode the program still announces its URL and serves, but says that it has
    // no window. The check for empty arguments comes first because args[0] does not exist in that
    // row.
    if (args.empty() || args[0] == "--headless=false") {
      EXPECT_NE(app.output().find("no native window"), std::string::npos);
    }
  }
}

// The parent folders do not exist and the program does not create them. It gives up instead of
// running without the requested file: it must end by itself within 10 seconds, with a non-zero
// code and a message that names the session file.
TEST(ProcessEntry, UnwritableSessionFileEndsStartUp) {
  test::Sandbox box;
  AppProcess app({"-headless"}, {"XDG_CONFIG_HOME=" + box.path(), "WAYLOFT_SESSION_FILE=" + box.file("missing/dir/f")});
  auto status = app.waitFor(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_NE(status->code, 0);
  EXPECT_NE(app.output().find("session file"), std::string::npos);
}

}  // namespace
}  // namespace wl
