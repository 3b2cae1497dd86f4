/*
 * Checks how connectorRequirement() runs the program its search callback finds, judges the output
 * and remembers the answer. The sandbox scripts log their runs, so the tests count real executions
 * instead of inferring them. The remembered answer is shared by the whole process, which is why
 * the fixture invalidates it before and after each test and why tests do so again before expecting
 * a fresh query.
 */
#include "provisioning/requirements.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"

namespace wl::provisioning {
namespace {

using test::Sandbox;

constexpr const char* kMissing = "Install the connector to share your local applications.";
constexpr const char* kBroken = "The installed connector cannot run. Install a verified copy to repair it.";

class RequirementTest : public ::testing::Test {
 protected:
  void SetUp() override { invalidateRequirements(); }
  void TearDown() override { invalidateRequirements(); }

  // A connector stand-in that records each run in runs.log.
  std::string script(const std::string& name, const std::string& body) {
    // The log line is written before `body` runs, so a script that fails or hangs is counted as
    // well.
    return box.write(name, "#!/bin/sh\necho run >> '" + box.file("runs.log") + "'\n" + body, 0755);
  }
  int runs() {
    std::string log = test::readFile(box.file("runs.log"));
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

  Sandbox box;
};

TEST_F(RequirementTest, VersionQueryOutcomes) {
  struct Case {
    const char* name;
    std::string body;
    bool installed;
    const char* detail;
  };
  // Surrounding blanks are stripped and standard error is accepted as a source. A correct version
  // line is not enough, though: the "failing" row prints one and is still broken because it exits
  // with 3.
  const Case cases[] = {
      {"good", "echo '  cloudflared version 2024.1.5 (built 2024-01-22)  '\n", true,
       "cloudflared version 2024.1.5 (built 2024-01-22)"},
      {"stderr", "echo 'cloudflared version 2023.8.0' >&2\n", true, "cloudflared version 2023.8.0"},
      {"junk", "echo 'hello world'\n", false, kBroken},
      {"failing", "echo 'cloudflared version 2024.1.5'\nexit 3\n", false, kBroken},
      {"hanging", "exec sleep 30\n", false, kBroken},  // exec: nothing outlives the kill
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = script(c.name, c.body);
    invalidateRequirements();
    auto start = std::chrono::steady_clock::now();
    ConnectorRequirement r = connectorRequirement([&] { return path; });
    // The hanging script would sleep for 30 seconds, so staying under 6 shows that the query is
    // cut off.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(r.installed, c.installed);
    EXPECT_EQ(r.detail, c.detail);
    // Without a usable connector the version stays empty, while the detail carries the advice for
    // the user.
    EXPECT_EQ(r.version, c.installed ? c.detail : "");
  }
}

TEST_F(RequirementTest, NothingFoundOrNotRunnable) {
  // An empty path means that nothing was found and leads to the install advice; a path that cannot
  // be run leads to the repair advice.
  EXPECT_EQ(connectorRequirement([] { return std::string(); }).detail, kMissing);
  invalidateRequirements();
  ConnectorRequirement r = connectorRequirement([&] { return box.file("absent"); });
  EXPECT_FALSE(r.installed);
  EXPECT_EQ(r.detail, kBroken);
  invalidateRequirements();
  // Executable but without a "#!" line: the version text is the file's content, not its output,
  // and must not be taken for an answer.
  std::string notScript = box.write("plain", "cloudflared version 1\n", 0755);
  EXPECT_EQ(connectorRequirement([&] { return notScript; }).detail, kBroken);
}

TEST_F(RequirementTest, CachedForTheSamePathUntilInvalidated) {
  // Both scripts append to the same log. The run count goes to 1 at first, stays there for cached
  // answers, reaches 2 after the invalidation and 3 when the path changes to `b`.
  std::string a = script("a", "echo 'cloudflared version 1.0.0'\n");
  std::string b = script("b", "echo 'cloudflared version 2.0.0'\n");
  int searches = 0;
  std::string current = a;
  auto find = [&] {
    ++searches;
    return current;
  };
  EXPECT_EQ(connectorRequirement(find).version, "cloudflared version 1.0.0");
  EXPECT_EQ(connectorRequirement(find).version, "cloudflared version 1.0.0");
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(searches, 2);  // the search itself runs every time; only the version query is cached

  // A changed script behind the same path is seen only after invalidation.
  script("a", "echo 'cloudflared version 1.1.0'\n");
  EXPECT_EQ(connectorRequirement(find).version, "cloudflared version 1.0.0");
  invalidateRequirements();
  EXPECT_EQ(connectorRequirement(find).version, "cloudflared version 1.1.0");
  EXPECT_EQ(runs(), 2);

  // Another path is checked at once.
  current = b;
  EXPECT_EQ(connectorRequirement(find).version, "cloudflared version 2.0.0");
  EXPECT_EQ(runs(), 3);
}

TEST_F(RequirementTest, ConcurrentPollsRunTheQueryOnce) {
  // The 0.3 second pause makes the six calls overlap. With one run in the log, the other callers
  // must have shared its result, and each still sees the connector as installed.
  std::string a = script("slow", "sleep 0.3\necho 'cloudflared version 1.0.0'\n");
  std::vector<std::thread> threads;
  std::atomic<int> installed{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (connectorRequirement([&] { return a; }).installed) ++installed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(installed.load(), 6);
  EXPECT_EQ(runs(), 1);
}

TEST(ConnectorRequirementJson, KeysInOrder) {
  // Compared as text, because comparing parsed objects would not notice a changed key order.
  EXPECT_EQ(toJson(ConnectorRequirement{true, "cloudflared version 1", "cloudflared version 1"}).dump(),
            R"({"installed":true,"version":"cloudflared version 1","detail":"cloudflared version 1"})");
}

TEST(ManagedBinary, InTheDataFolder) {
  Sandbox box;
  ::setenv("XDG_CONFIG_HOME", box.path().c_str(), 1);
  EXPECT_EQ(managedBinary(), box.path() + "/Wayloft/bin/cloudflared");
}

}  // namespace
}  // namespace wl::provisioning
