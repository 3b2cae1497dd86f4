// Tunnels end to end: the real binary with the fake connector on its search path, a local origin
// started by the test, and visitors coming in through the fake connector's edge port.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/curl.hpp"
#include "http/simple_server.hpp"
#include "control/tunnel_fixture.hpp"
#include "support/app_process.hpp"
#include "support/sandbox.hpp"

namespace wl {
namespace {

using nlohmann::json;
using test::AppProcess;
using test::waitFor;

using TunnelsTest = test::TunnelFixture;

TEST_F(TunnelsTest, QuickTunnelEndToEnd) {
  std::string id = startTunnel(origin_.url() + "/base?fixed=1");
  ASSERT_EQ(id.size(), 16u);
  json t = tunnel(id);
  EXPECT_EQ(t["target"], origin_.url() + "/base?fixed=1");
  EXPECT_TRUE(t["samples"].is_null());
  EXPECT_TRUE(t["logs"].is_array());

  ASSERT_TRUE(waitStatus(id, "Connected"));
  ASSERT_TRUE(waitFor([&] { return !tunnel(id)["url"].get<std::string>().empty(); }));
  std::string url = tunnel(id)["url"];
  EXPECT_TRUE(url.starts_with("https://") && url.ends_with(".trycloudflare.com")) << url;

  json record = connectorRecord(id);
  ASSERT_FALSE(record.is_null());
  auto args = record["args"];
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "tunnel");
  EXPECT_EQ(args[1], "--no-autoupdate");
  EXPECT_EQ(args[2], "--metrics");
  EXPECT_EQ(args[4], "--url");

  auto res = visit(record, "/page?q=2", {"X-Fake-Client-IP: 2001:db8::0:1", "X-Forwarded-For: 6.6.6.6"});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Cache-Control"), "private, no-store");
  json echo = json::parse(res.body);
  EXPECT_EQ(echo["path"], "/base/page?fixed=1&q=2");
  EXPECT_EQ(echo["headers"]["Host"], "127.0.0.1:" + std::to_string(origin_.port()));
  EXPECT_EQ(echo["headers"]["X-Forwarded-For"], "2001:db8::1");
  EXPECT_EQ(echo["headers"]["X-Forwarded-Host"], url.substr(8));
  EXPECT_EQ(echo["headers"]["X-Forwarded-Proto"], "https");

  // Traffic samples arrive from the 2-second monitor; visitors are counted.
  ASSERT_TRUE(waitFor([&] {
    json x = tunnel(id);
    return x["metricsAvailable"] == true && x["samples"].is_array() && !x["samples"].empty() &&
           x["samples"].back()["requests"].get<double>() >= 1;
  }, std::chrono::seconds(12)));
  EXPECT_EQ(tunnel(id)["activeVisitors"], 1);

  // Stop: "Stopping", then "Stopped" once the connector has ended; the quick URL is gone.
  EXPECT_EQ(api("POST", "/api/stop?id=" + id).body, "{}");
  ASSERT_TRUE(waitStatus(id, "Stopped"));
  t = tunnel(id);
  EXPECT_EQ(t["url"], "");
  EXPECT_EQ(t["metricsAvailable"], false);
}

TEST_F(TunnelsTest, RegistryLimitsAndMessages) {
  std::string first = startTunnel(origin_.url());
  ASSERT_FALSE(first.empty());
  auto dup = api("POST", "/api/start", {{"target", origin_.url()}});
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, "This application already has a tunnel\n");
  // Targets are compared as text: the same port under "localhost" is a different application.
  std::string second = startTunnel("http://localhost:" + std::to_string(origin_.port()));
  EXPECT_FALSE(second.empty());

  auto removeRunning = api("POST", "/api/remove?id=" + first);
  EXPECT_EQ(removeRunning.body, "Stop the tunnel before removing it\n");
  auto restartRunning = api("POST", "/api/restart?id=" + first);
  EXPECT_EQ(restartRunning.body, "Stop the tunnel before restarting\n");

  // Targets below the ephemeral port range (32768 and up), where the control server's port lies.
  for (int port = 20001; port <= 20006; ++port) ASSERT_FALSE(startTunnel("http://127.0.0.1:" + std::to_string(port)).empty());
  EXPECT_EQ(state()["tunnels"].size(), 8u);
  auto ninth = api("POST", "/api/start", {{"target", "http://127.0.0.1:20007"}});
  EXPECT_EQ(ninth.body, "Stop a tunnel before starting another (maximum 8)\n");

  api("POST", "/api/stop?id=" + first);
  ASSERT_TRUE(waitStatus(first, "Stopped"));
  // A restart of the stopped tunnel while 7 others run succeeds and keeps id and position.
  EXPECT_EQ(api("POST", "/api/restart?id=" + first).body, "{}");
  EXPECT_EQ(state()["tunnels"][0]["id"], first);
  EXPECT_EQ(api("POST", "/api/restart?id=" + second).body, "Stop the tunnel before restarting\n");

  api("POST", "/api/stop-all");
  ASSERT_TRUE(waitFor([&] {
    json s = state();
    for (const auto& t : s["tunnels"])
      if (t["status"] != "Stopped") return false;
    return true;
  }));
  EXPECT_EQ(api("POST", "/api/remove?id=" + first).body, "{}");
  auto list = state()["tunnels"];
  EXPECT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0]["id"], second);
}

TEST_F(TunnelsTest, RestartStartsFreshRun) {
  std::string id = startTunnel(origin_.url());
  ASSERT_TRUE(waitFor([&] { return tunnel(id)["samples"].is_array(); }, std::chrono::seconds(8)));
  api("POST", "/api/stop?id=" + id);
  ASSERT_TRUE(waitStatus(id, "Stopped"));
  EXPECT_FALSE(tunnel(id)["logs"].empty());
  setKnobs({{"noRegister", true}});  // stays "Connecting" so the fresh run can be seen
  ASSERT_EQ(api("POST", "/api/restart?id=" + id).body, "{}");
  json t = tunnel(id);
  EXPECT_EQ(t["status"], "Connecting");
  EXPECT_TRUE(t["samples"].is_null());
  EXPECT_EQ(state()["tunnels"].size(), 1u);
}

TEST_F(TunnelsTest, ConnectorEndings) {
  struct Case {
    std::string name;
    json knobs;
    std::string status;
    std::string lastLog;
  };
  const std::vector<Case> cases = {
      {"failure", {{"exitImmediately", 3}}, "Failed", "exit status 3"},
      {"clean exit on its own", {{"exitAfterMs", 300}, {"exitCode", 0}}, "Stopped", ""},
      // A line over 1 MiB ends the reading as if the pipe had closed; the connector's next write
      // then meets a closed pipe.
      {"line over 1 MiB", {{"longLineBytes", 2 << 20}}, "Failed", "signal: broken pipe"},
  };
  int port = 21000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setKnobs(c.knobs);
    std::string id = startTunnel("http://127.0.0.1:" + std::to_string(++port));
    ASSERT_TRUE(waitStatus(id, c.status));
    json t = tunnel(id);
    if (!c.lastLog.empty()) { EXPECT_EQ(t["logs"].back(), c.lastLog); }
    EXPECT_EQ(t["url"], "");
  }
}

TEST_F(TunnelsTest, LogsAreRedactedAndBounded) {
  std::string token = "eyJ" + std::string(45, 'A');
  json lines = json::array({"secret " + token + " end"});
  for (int i = 0; i < 250; ++i) lines.push_back("line " + std::to_string(i));
  setKnobs({{"lines", lines}, {"noRegister", true}});
  std::string id = startTunnel(origin_.url());
  auto hasLine = [&](const std::string& id, const std::string& line) {
    json t = tunnel(id);
    for (const auto& l : t["logs"])
      if (l == line) return true;
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return hasLine(id, "line 249") && tunnel(id)["logs"].size() == 200; }));
  EXPECT_FALSE(hasLine(id, "line 0"));  // pushed out by the 201st line
  json logs = tunnel(id)["logs"];
  EXPECT_EQ(logs.size(), 200u);
  EXPECT_EQ(tunnel(id)["status"], "Connecting");  // not registered, /ready answers 503
  bool sawToken = false;
  for (const auto& l : logs) sawToken |= l.get<std::string>().find(token) != std::string::npos;
  EXPECT_FALSE(sawToken);

  setKnobs({{"lines", json::array({"secret " + token + " end"})}, {"noRegister", true}});
  std::string other = startTunnel("http://127.0.0.1:22001");
  ASSERT_TRUE(waitFor([&] { return hasLine(other, "secret [redacted-token] end"); }));
}

TEST_F(TunnelsTest, AuthenticationThroughTheGateway) {
  std::string id = startTunnel(origin_.url(), {{"auth", {{"enabled", true}, {"username", "ann"}, {"password", "correct horse"}}}});
  ASSERT_FALSE(id.empty());
  json record = connectorRecord(id);
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(tunnel(id)["auth"], json({{"enabled", true}, {"username", "ann"}, {"hasPassword", true}}));

  auto denied = visit(record, "/");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.header("WWW-Authenticate"), "Basic realm=\"Wayloft\", charset=\"UTF-8\"");
  // "ann:correct horse"
  auto allowed = visit(record, "/", {"Authorization: Basic YW5uOmNvcnJlY3QgaG9yc2U="});
  ASSERT_EQ(allowed.status, 200);
  EXPECT_FALSE(json::parse(allowed.body)["headers"].contains("Authorization"));

  auto bad = api("POST", "/api/auth?id=" + id, {{"enabled", true}, {"username", "a:b"}, {"password", ""}});
  EXPECT_EQ(bad.body, "Use a username without colons or line breaks (up to 128 bytes) and a password up to 1024 bytes\n");
  auto shortPw = api("POST", "/api/auth?id=" + id, {{"enabled", true}, {"username", "ann"}, {"password", "short"}});
  EXPECT_EQ(shortPw.body, "Use a password of at least 8 characters\n");
  EXPECT_EQ(api("POST", "/api/auth?id=" + id, {{"enabled", false}}).body, "{}");
  EXPECT_EQ(visit(record, "/").status, 200);
  EXPECT_EQ(tunnel(id)["auth"], json({{"enabled", false}, {"username", ""}, {"hasPassword", true}}));
}

TEST_F(TunnelsTest, NoConnectorInstalled) {
  start(false);
  auto res = api("POST", "/api/start", {{"target", origin_.url()}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Install the Cloudflare connector from System readiness, then try again\n");
  EXPECT_EQ(state()["installed"], false);
}

TEST_F(TunnelsTest, ShutdownWaitsForStubbornConnectorThenSecondSignalIsImmediate) {
  setKnobs({{"ignoreSigint", true}});
  std::string id = startTunnel(origin_.url());
  ASSERT_TRUE(waitStatus(id, "Connected"));
  auto started = std::chrono::steady_clock::now();
  app_->signal(SIGTERM);
  auto status = app_->waitFor(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  // The connector ignored its interrupt and was killed by the 4-second watchdog.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));

  std::string sessionFile = box_.file("session");
  start(true, {"WAYLOFT_SESSION_FILE=" + sessionFile});
  ASSERT_TRUE(std::filesystem::exists(sessionFile));
  std::string again = startTunnel(origin_.url());
  ASSERT_TRUE(waitStatus(again, "Connected"));
  json record = connectorRecord(again);
  ASSERT_FALSE(record.is_null());
  app_->signal(SIGTERM);
  // The shutdown has begun once the control server no longer answers.
  ASSERT_TRUE(waitFor([&] {
    http::ClientRequest req;
    req.url = "http://" + app_->address() + "/";
    return !http::Client().send(req);
  }));
  app_->signal(SIGTERM);
  status = app_->waitFor(std::chrono::seconds(2));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  // Even a forced exit leaves neither the token on disk nor the stubborn connector running.
  EXPECT_FALSE(std::filesystem::exists(sessionFile));
  auto pid = record["pid"].get<pid_t>();
  EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5)));
}

TEST_F(TunnelsTest, ControlServerItselfIsNoTarget) {
  const std::string port = std::to_string(app_->port());
  for (const std::string& target : {"http://127.0.0.1:" + port, "http://localhost:" + port + "/api/state",
                                    "http://[::1]:" + port, "http://127.0.0.2:" + port, "HTTPS://127.0.0.1:" + port}) {
    SCOPED_TRACE(target);
    auto res = api("POST", "/api/start", {{"target", target}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "This address is the Wayloft dashboard itself; enter the address of your application\n");
  }
  EXPECT_TRUE(state()["tunnels"].empty());
}

TEST_F(TunnelsTest, TargetPathIsPercentEncoded) {
  std::string id = startTunnel(origin_.url() + "/my folder/caf\xC3\xA9?q=a b");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(tunnel(id)["target"], origin_.url() + "/my%20folder/caf%C3%A9?q=a%20b");
  json record = connectorRecord(id);
  ASSERT_FALSE(record.is_null());
  auto res = visit(record, "/page");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::parse(res.body)["path"], "/my%20folder/caf%C3%A9/page?q=a%20b");
}

TEST_F(TunnelsTest, LogLinesAreValidTextOfBoundedSize) {
  // A stray byte, a cut sequence, an encoded surrogate and an overlong slash, then a line of
  // just under the 1 MiB reading limit with a two-byte character across the cut.
  setKnobs({{"hexLines", json::array({"ff41", "41c3", "eda080", "c0af"})},
            {"lines", json::array({std::string(4092, 'y') + "\xC3\xA9" + std::string(900000, 'z')})},
            {"noRegister", true}});
  std::string id = startTunnel(origin_.url());
  ASSERT_FALSE(id.empty());
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  http::ClientResponse res;
  std::vector<std::string> logs;
  auto has = [&](const std::string& line) { return std::find(logs.begin(), logs.end(), line) != logs.end(); };
  // The last line printed is the two replacement characters.
  ASSERT_TRUE(waitFor([&] {
    res = api("GET", "/api/state");
    if (res.status != 200) return false;
    json parsed = json::parse(res.body);  // kept: a range over a part of a temporary would dangle
    logs.clear();
    for (const auto& l : parsed["tunnels"][0]["logs"]) logs.push_back(l);
    return has(r + r);
  })) << res.status << " " << res.body.substr(0, 2000);
  EXPECT_LT(res.body.size(), 64u * 1024);
  EXPECT_TRUE(has(r + "A"));
  EXPECT_TRUE(has("A" + r));
  EXPECT_TRUE(has(r + r + r));
  // Cut to 4096 bytes with the ellipsis, before the character that would have been split.
  EXPECT_TRUE(has(std::string(4092, 'y') + "\xE2\x80\xA6"));
}

}  // namespace
}  // namespace wl
