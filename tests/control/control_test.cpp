// The control server and the process entry, checked from outside: every test starts the real
// binary and talks to it over loopback.
#include <sys/socket.h>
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
#include "support/sandbox.hpp"

namespace wl {
namespace {

using test::AppProcess;

struct Answer {
  int status = 0;
  std::string body;
  http::ClientResponse raw;
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<AppProcess>(std::vector<std::string>{"-headless"},
                                        std::vector<std::string>{"XDG_CONFIG_HOME=" + sandbox_.path(), "WAYLOFT_PERSIST"});
    ASSERT_TRUE(app_->waitForURL()) << app_->output();
  }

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

  test::Sandbox sandbox_;
  std::unique_ptr<AppProcess> app_;
};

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
      {"token not bearer", "GET", "/api/state", {"Authorization: " + app_->token()}, false, 403, "Forbidden\n"},
      {"localhost static", "GET", "/", {localhost}, false, 403, "Forbidden\n"},
      {"localhost api", "GET", "/api/state", {localhost}, true, 403, "Forbidden\n"},
      {"host without port", "GET", "/", {"Host: 127.0.0.1"}, false, 403, "Forbidden\n"},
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
    std::string body = c.method == "POST" ? "{}" : "";
    auto a = call(c.method, c.target, c.headers, body, c.token);
    EXPECT_EQ(a.status, c.status);
    if (!c.body.empty()) { EXPECT_EQ(a.body, c.body); }
    // Every answer of every path carries the three security headers.
    EXPECT_EQ(a.raw.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.raw.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.raw.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'");
    if (c.status >= 400) { EXPECT_EQ(a.raw.header("Content-Type"), "text/plain; charset=utf-8"); }
    else if (c.target.starts_with("/api/")) { EXPECT_EQ(a.raw.header("Content-Type"), "application/json"); }
  }
}

TEST_F(ControlTest, ServesDashboardFiles) {
  auto index = call("GET", "/", {}, {}, false);
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.raw.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Wayloft"), std::string::npos);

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
  AppProcess app({"-headless"}, {"XDG_CONFIG_HOME=" + sandbox_.path(), "WAYLOFT_STATUS_PAGE_URL=http://status.test/",
                                 "WAYLOFT_TOKEN_PAGE_URL=http://tokens.test/new"});
  ASSERT_TRUE(app.waitForURL()) << app.output();
  http::ClientRequest req;
  req.url = "http://" + app.address() + "/api/page";
  http::Client client;
  auto refused = client.send(req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  req.headers.push_back("Authorization: Bearer " + app.token());
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(res->status, 200);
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
  ASSERT_TRUE(a.body.ends_with("}\n"));
  auto state = nlohmann::ordered_json::parse(a.body);
  std::vector<std::string> keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "connector", "installed", "storageError", "tunnels"}));
  EXPECT_TRUE(state["account"].is_null());
  EXPECT_TRUE(state["tunnels"].is_array());
  EXPECT_TRUE(state["tunnels"].empty());
  EXPECT_EQ(state["storageError"], "");
  EXPECT_EQ(state["installed"], state["connector"]["installed"]);
}

TEST_F(ControlTest, StartBodyRules) {
  struct Case {
    std::string name, body, answer;
  };
  std::string big = R"({"target":"http://localhost:1","name":")" + std::string(4096, 'a') + "\"}";
  std::string exact(4096, ' ');
  exact.replace(0, 12, R"({"mode":"x"})");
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

TEST_F(ControlTest, SlowHeaderIsCutAfterFiveSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(app_->port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string partial = "GET / HTTP/1.1\r\nHost: " + app_->address() + "\r\n";
  ASSERT_GT(::write(fd, partial.data(), partial.size()), 0);
  auto start = std::chrono::steady_clock::now();
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);  // blocks until the server gives up
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_LE(n, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LE(waited, std::chrono::milliseconds(8000));
}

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
    auto out = runCaptured(argv, std::chrono::seconds(10));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code, c.exitCode);
    EXPECT_NE(out->output.find("-headless"), std::string::npos);
    EXPECT_NE(out->output.find("Run the local UI server without a native window (development)"), std::string::npos);
  }
}

TEST(ProcessEntry, FlagFormsRunAndStopCleanly) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-headless"}, {"--headless"}, {"-headless=true"},
                                        {"--headless=false"}, {}, {"-headless", "ignored", "-bogus"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    test::Sandbox box;
    std::string sessionFile = box.file("session");
    AppProcess app(args, {"XDG_CONFIG_HOME=" + box.path(), "WAYLOFT_SESSION_FILE=" + sessionFile});
    ASSERT_TRUE(app.waitForURL()) << app.output();
    // The session file holds exactly the URL, readable by the owner alone.
    EXPECT_EQ(test::readFile(sessionFile), app.url());
    struct stat st{};
    ASSERT_EQ(::stat(sessionFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    app.signal(SIGTERM);
    auto status = app.waitFor(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();
    EXPECT_FALSE(std::filesystem::exists(sessionFile));
    if (args.empty() || args[0] == "--headless=false") {
      EXPECT_NE(app.output().find("no native window"), std::string::npos);
    }
  }
}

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
