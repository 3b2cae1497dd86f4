// Quick-tunnel runs in process: a Manager with an in-memory store (so saves can be made to fail)
// and the fake connector; what a failed start leaves behind, and what the end of a Manager ends.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/server.hpp"
#include "support/sandbox.hpp"
#include "tunnels/manager.hpp"
#include "tunnels/manager_access.hpp"
#include "tunnels/storage.hpp"

namespace wl::tunnels {
namespace {

using nlohmann::json;
using test::waitFor;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(box_.file("fake"));
    // The connector's path lies in the test's folder, so a left-over connector is found by it.
    std::filesystem::create_symlink(test::fakeProgram("fake_connector"), box_.file("cloudflared"));
    ::setenv("WAYLOFT_FAKE_CONNECTOR_DIR", box_.file("fake").c_str(), 1);
    manager_ = std::make_unique<Manager>(io_.context());
    manager_->setStorage(store_);
    manager_->setConnectorBinary([this] { return box_.file("cloudflared"); });
  }

  void setKnobs(const json& knobs) {
    std::ofstream(box_.file("fake/knobs.json.tmp")) << knobs.dump();
    std::filesystem::rename(box_.file("fake/knobs.json.tmp"), box_.file("fake/knobs.json"));
  }

  // The process ids of the fake connector's runs so far.
  std::vector<pid_t> connectorPids() {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator(box_.file("fake"))) {
      if (e.path().extension() != ".json" || e.path().filename() == "knobs.json") continue;
      auto r = json::parse(test::readFile(e.path().string()), nullptr, false);
      if (!r.is_discarded()) out.push_back(r["pid"].get<pid_t>());
    }
    return out;
  }

  std::string statusOf(const std::string& id) {
    return ManagerTestAccess::statusOf(*manager_, id);
  }

  test::Sandbox box_;
  std::shared_ptr<MemoryProfileStorage> store_ = std::make_shared<MemoryProfileStorage>();
  http::IoRuntime io_{2};
  std::unique_ptr<Manager> manager_;
};

TEST_F(RunnerTest, StartWhoseSaveFailsLeavesTheListAsItWas) {
  store_->failSave(5);
  auto s = manager_->startConfigured("http://127.0.0.1:43001", "first", AuthConfig{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Could not save tunnels to the keyring: Secret Service error 5");
  EXPECT_TRUE(manager_->tunnelsSnapshot().empty());
  // No phantom entry counts toward the 8: eight starts still succeed once saves do.
  store_->failSave(std::nullopt);
  for (int port = 43001; port <= 43008; ++port)
    ASSERT_TRUE(manager_->startConfigured("http://127.0.0.1:" + std::to_string(port), "", AuthConfig{}));
  EXPECT_EQ(manager_->tunnelsSnapshot().size(), 8u);

  // A restart whose save fails keeps the stopped entry as it was, in its place.
  auto first = manager_->tunnelsSnapshot().front();
  manager_->stop(first->id);
  ASSERT_TRUE(waitFor([&] { return statusOf(first->id) == status::kStopped; }));
  store_->failSave(5);
  ASSERT_FALSE(manager_->restart(first->id));
  auto list = manager_->tunnelsSnapshot();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front(), first);
  EXPECT_EQ(statusOf(first->id), status::kStopped);
}

TEST_F(RunnerTest, EndOfTheManagerEndsEveryRun) {
  // One connector ignores the interrupt; the Manager's end waits for its kill and for every
  // run's threads, so none of them can touch the Manager afterwards.
  setKnobs({{"ignoreSigint", true}});
  ASSERT_TRUE(manager_->startConfigured("http://127.0.0.1:43101", "", AuthConfig{}));
  // The connector reads the knobs as it starts: they change once it has written its record.
  ASSERT_TRUE(waitFor([&] { return connectorPids().size() == 1; }));
  setKnobs(json::object());
  ASSERT_TRUE(manager_->startConfigured("http://127.0.0.1:43102", "", AuthConfig{}));
  ASSERT_TRUE(waitFor([&] { return connectorPids().size() == 2; }));
  auto tunnels = manager_->tunnelsSnapshot();
  ASSERT_TRUE(waitFor([&] { return statusOf(tunnels[1]->id) == status::kConnected; }));

  auto started = std::chrono::steady_clock::now();
  manager_.reset();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
  for (const auto& t : tunnels) {
    EXPECT_TRUE(t->done->isSet());
    EXPECT_EQ(t->cmd, nullptr);
  }
  for (pid_t pid : connectorPids()) EXPECT_FALSE(alive(pid)) << pid;
}

}  // namespace
}  // namespace wl::tunnels
