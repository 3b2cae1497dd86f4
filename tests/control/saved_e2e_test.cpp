// Saved tunnels across restarts of the real binary, in the real Secret Service (the test run
// provides one through scripts/with-keyring).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/tunnel_fixture.hpp"
#include "core/process.hpp"

namespace wl {
namespace {

using nlohmann::json;
using test::waitFor;

class SavedTunnelsTest : public test::SavedStore<> {
 protected:
  std::vector<std::string> extraEnvironment() override { return storeEnvironment(); }
};

TEST_F(SavedTunnelsTest, TunnelsSurviveARestartStopped) {
  std::string withAuth = startTunnel(origin_.url(), {{"name", "Guarded"},
                                                     {"auth", {{"enabled", true}, {"username", "ann"}, {"password", "correct horse"}}}});
  std::string plain = startTunnel("http://localhost:" + std::to_string(origin_.port()) + "/x");
  ASSERT_FALSE(withAuth.empty());
  ASSERT_FALSE(plain.empty());
  json saved = json::parse(storedItem());
  EXPECT_EQ(saved["version"], 4);
  EXPECT_EQ(saved["tunnels"].size(), 2u);
  EXPECT_EQ(storedItem().find("correct horse"), std::string::npos);  // never the password itself

  restartApp();
  auto list = state()["tunnels"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], withAuth);
  EXPECT_EQ(list[0]["name"], "Guarded");
  EXPECT_EQ(list[0]["status"], "Stopped");
  EXPECT_EQ(list[0]["auth"], json({{"enabled", true}, {"username", "ann"}, {"hasPassword", true}}));
  EXPECT_EQ(list[1]["id"], plain);
  EXPECT_EQ(list[1]["target"], "http://localhost:" + std::to_string(origin_.port()) + "/x");

  // Restarted, the saved credentials still guard it.
  ASSERT_EQ(api("POST", "/api/restart?id=" + withAuth).body, "{}");
  ASSERT_TRUE(waitStatus(withAuth, "Connected"));
  json record = connectorRecord(withAuth);
  EXPECT_EQ(visit(record, "/").status, 401);
  EXPECT_EQ(visit(record, "/", {"Authorization: Basic YW5uOmNvcnJlY3QgaG9yc2U="}).status, 200);

  api("POST", "/api/stop?id=" + withAuth);
  ASSERT_TRUE(waitStatus(withAuth, "Stopped"));
  EXPECT_EQ(api("POST", "/api/remove?id=" + withAuth).body, "{}");
  EXPECT_EQ(json::parse(storedItem())["tunnels"].size(), 1u);
}

TEST_F(SavedTunnelsTest, UnreadableItemIsNeverOverwritten) {
  // A later version, and one that wraps around to 4 when read into an int.
  for (const std::string version : {"9", "4294967300"}) {
    SCOPED_TRACE(version);
    app_->signal(SIGTERM);
    ASSERT_TRUE(app_->waitFor(std::chrono::seconds(30))) << app_->output();
    ProcessOptions store;
    store.args = {"/bin/sh", "-c", "printf '{\"version\":" + version + ",\"tunnels\":[]}' | secret-tool store "
                                   "--label='Wayloft saved tunnels' service " + kService + " account " + account_};
    auto p = Process::spawn(store);
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->wait().success());
    const std::string before = storedItem();

    start();
    json s = state();
    EXPECT_EQ(s["storageError"], "Unsupported saved tunnel format");
    EXPECT_TRUE(s["tunnels"].empty());
    auto refused = api("POST", "/api/start", {{"target", origin_.url()}});
    EXPECT_EQ(refused.body, "Unlock the keyring and restart before changing saved tunnels\n");
    EXPECT_EQ(storedItem(), before);
  }
}

class NotSavedTest : public SavedTunnelsTest {
 protected:
  NotSavedTest() { persist_ = "true"; }
};

TEST_F(NotSavedTest, OnlyExactlyOneTurnsSavingOn) {
  ASSERT_FALSE(startTunnel(origin_.url()).empty());
  EXPECT_EQ(storedItem(), "");
  restartApp();
  EXPECT_TRUE(state()["tunnels"].empty());
}

}  // namespace
}  // namespace wl
