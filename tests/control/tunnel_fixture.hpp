// Fixtures for tests that run the real binary with the fake connector on its search path: a
// local origin started by the test, the control API, and visitors through the fake edge port.
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/random.hpp"
#include "http/curl.hpp"
#include "http/simple_server.hpp"
#include "support/app_process.hpp"
#include "support/sandbox.hpp"

namespace wl::test {

using nlohmann::json;

// An origin that answers every request with a JSON echo of what it received.
class EchoOrigin {
 public:
  EchoOrigin() {
    auto s = http::Server::listen(io_.context(), {}, http::simpleHandler([](http::Request& req) {
      json headers = json::object();
      for (const auto& h : req.headers) headers[h.name] = h.value;
      http::Response r;
      r.set("Content-Type", "application/json");
      r.set("Cache-Control", "public, max-age=600");
      r.body = json{{"path", req.target}, {"headers", headers}}.dump();
      return r;
    }, {.bodyLimit = [](const http::Request&) { return std::size_t(1 << 20); }, .offload = false}));
    if (!s) throw std::runtime_error(s.error().message);
    server_ = *s;
  }
  ~EchoOrigin() { server_->close(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  int port() const { return server_->port(); }

 private:
  http::IoRuntime io_{1};
  std::shared_ptr<http::Server> server_;
};

class TunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(box_.file("bin"));
    std::filesystem::create_directories(box_.file("fake"));
    std::filesystem::create_symlink(test::fakeProgram("fake_connector"), box_.file("bin/cloudflared"));
    setKnobs(json::object());
    start();
  }

  // Extra environment entries for every start (for example the saved-tunnel settings).
  virtual std::vector<std::string> extraEnvironment() { return {}; }

  void start(bool withConnector = true, const std::vector<std::string>& more = {}) {
    std::vector<std::string> env{"XDG_CONFIG_HOME=" + box_.file("config"), "WAYLOFT_PERSIST",
                                 "PATH=" + (withConnector ? box_.file("bin") + ":" : std::string()) + "/usr/bin:/bin",
                                 "WAYLOFT_FAKE_CONNECTOR_DIR=" + box_.file("fake")};
    for (auto& e : extraEnvironment()) env.push_back(e);
    env.insert(env.end(), more.begin(), more.end());
    app_ = std::make_unique<AppProcess>(std::vector<std::string>{"-headless"}, env);
    ASSERT_TRUE(app_->waitForURL()) << app_->output();
  }

  void setKnobs(const json& knobs) {
    std::ofstream(box_.file("fake/knobs.json.tmp")) << knobs.dump();
    std::filesystem::rename(box_.file("fake/knobs.json.tmp"), box_.file("fake/knobs.json"));
  }

  http::ClientResponse api(const std::string& method, const std::string& path, const json& body = json::object()) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + app_->address() + path;
    req.headers = {"Authorization: Bearer " + app_->token(), "Content-Type: application/json"};
    if (method == "POST") req.body = body.dump();
    auto res = http::Client().send(req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message);
    return res ? *res : http::ClientResponse{};
  }

  json state() { return json::parse(api("GET", "/api/state").body); }

  // Ends the program as the session's end does and starts it again. Shutdown waits for every
  // connector (up to its 4-second kill); sanitizer builds under a parallel test run are several
  // times slower.
  void restartApp() {
    app_->signal(SIGTERM);
    ASSERT_TRUE(app_->waitFor(std::chrono::seconds(30))) << app_->output();
    start();
  }

  json tunnel(const std::string& id) {
    json s = state();
    for (const auto& t : s["tunnels"])
      if (t["id"] == id) return t;
    return nullptr;
  }

  // Posts `body` to a route that adds a tunnel and returns the new tunnel (null when none was added).
  json createTunnel(const std::string& route, const json& body) {
    auto before = state()["tunnels"].size();
    auto res = api("POST", route, body);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "{}");
    auto list = state()["tunnels"];
    return list.size() > before ? list.back() : json();
  }

  // Starts a quick tunnel and returns its id.
  std::string startTunnel(const std::string& target, const json& extra = json::object()) {
    json body = {{"target", target}, {"name", "test"}};
    body.update(extra);
    json t = createTunnel("/api/start", body);
    return t.is_object() ? t["id"].get<std::string>() : std::string();
  }

  bool waitStatus(const std::string& id, const std::string& status, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    return waitFor([&] { return tunnel(id)["status"] == status; }, t);
  }

  // The fake connector's record of the run whose public URL the tunnel shows.
  json connectorRecord(const std::string& id) {
    json record;
    waitFor([&] {
      std::string url = tunnel(id)["url"].get<std::string>();
      for (const auto& e : std::filesystem::directory_iterator(box_.file("fake"))) {
        if (e.path().extension() != ".json" || e.path().filename() == "knobs.json") continue;
        auto r = json::parse(test::readFile(e.path().string()), nullptr, false);
        // A share's address extends its run's URL with "/s/" + secret + "/".
        std::string base = r.is_discarded() ? "" : r.value("url", "");
        if (!base.empty() && (base == url || url.starts_with(base + "/s/"))) {
          record = r;
          return true;
        }
      }
      return false;
    });
    return record;
  }

  http::ClientResponse visit(const json& record, const std::string& path, std::vector<std::string> headers = {}) {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(record["edgePort"].get<int>()) + path;
    req.headers = std::move(headers);
    auto res = http::Client().send(req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message);
    return res ? *res : http::ClientResponse{};
  }

  Sandbox box_;
  std::unique_ptr<AppProcess> app_;
  EchoOrigin origin_;
};

// A fixture `Base` whose program saves its tunnels to an account of the test's own in the real
// Secret Service (scripts/with-keyring provides one), cleared after the test.
template <class Base = TunnelFixture>
class SavedStore : public Base {
 protected:
  static inline const std::string kService = "app.wayloft.desktop.profiles";

  void SetUp() override {
    if (!persist_.empty() && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "needs a Secret Service; run under scripts/with-keyring";
    account_ = "test-" + *randomID(6);
    Base::SetUp();
  }
  void TearDown() override {
    if (!persist_.empty() && !account_.empty())
      (void)runCaptured({"secret-tool", "clear", "service", kService, "account", account_}, std::chrono::seconds(10));
    Base::TearDown();
  }

  // The environment entries of that account, and of WAYLOFT_PERSIST unless persist_ is empty.
  std::vector<std::string> storeEnvironment() const {
    std::vector<std::string> env{"WAYLOFT_STORAGE_ACCOUNT=" + account_};
    if (!persist_.empty()) env.push_back("WAYLOFT_PERSIST=" + persist_);
    return env;
  }

  // The saved document ("" when there is none).
  std::string storedItem() {
    auto out = runCaptured({"secret-tool", "lookup", "service", kService, "account", account_}, std::chrono::seconds(10));
    return out ? out->output : "";
  }

  std::string persist_ = "1";
  std::string account_;
};

}  // namespace wl::test
