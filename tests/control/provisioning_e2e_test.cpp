// The readiness routes through the real binary: the connector installer against the fake release
// service, the Cloudflare status indicator, local app discovery and the video tools state.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/tunnel_fixture.hpp"
#include "core/sha256.hpp"
#include "provisioning/web_service.hpp"

namespace wl {
namespace {

using nlohmann::json;

class ProvisioningTest : public test::TunnelFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(box_.file("fake"));
    setKnobs(json::object());
    start(false);  // no connector on the search path
  }
  std::vector<std::string> extraEnvironment() override {
    return {"WAYLOFT_CONNECTOR_RELEASE_URL=" + web_.url(test::kConnectorReleasePath),
            "WAYLOFT_CONNECTOR_DOWNLOAD_PREFIX=" + web_.url(test::kConnectorDownloads),
            "WAYLOFT_STATUS_URL=" + web_.url(test::kStatusPath)};
  }
  void offerConnector(const std::string& digest) {
    std::string asset = std::string(test::kConnectorDownloads) + "2026.1.0/cloudflared-linux-amd64";
    web_.setRoutes({{test::kConnectorReleasePath,
                     {{"json", {{"assets", {{{"name", "cloudflared-linux-amd64"},
                                             {"browser_download_url", web_.url(asset)},
                                             {"digest", digest}}}}}}}},
                    {asset, {{"file", test::fakeProgram("fake_connector")}}},
                    {test::kStatusPath, {{"json", {{"status", {{"indicator", "minor"}, {"description", "Minor Service Outage"}}}}}}}});
  }
  test::WebService web_;
};

TEST_F(ProvisioningTest, InstallsTheConnectorAndReportsItAtOnce) {
  json s = state();
  EXPECT_EQ(s["installed"], false);
  EXPECT_EQ(s["connector"]["detail"], "Install the connector to share your local applications.");

  offerConnector("sha256:" + std::string(64, '0'));
  auto mismatch = api("POST", "/api/install");
  EXPECT_EQ(mismatch.status, 502);
  EXPECT_EQ(mismatch.body, "Download checksum mismatch\n");
  EXPECT_FALSE(std::filesystem::exists(box_.file("config/Wayloft/bin/cloudflared")));

  offerConnector("sha256:" + sha256Hex(test::readFile(test::fakeProgram("fake_connector"))));
  auto installed = api("POST", "/api/install");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.body, "{}");
  s = state();  // not 10 seconds later: the install discarded the cached check
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["connector"]["version"], "cloudflared version 2026.1.0 (built 2026-01-01-0000 UTC)");

  // The managed copy is the one the next tunnel runs.
  std::string id = startTunnel(origin_.url());
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(waitStatus(id, "Connected"));
}

TEST_F(ProvisioningTest, HealthDiscoveryAndVideoTools) {
  offerConnector("sha256:" + std::string(64, '0'));
  json health = json::parse(api("GET", "/api/health").body);
  EXPECT_EQ(health["level"], "warning");
  EXPECT_EQ(health["description"], "Minor Service Outage");

  auto discovered = api("GET", "/api/discover");
  ASSERT_EQ(discovered.status, 200);
  ASSERT_TRUE(discovered.body.ends_with("\n"));
  bool sawOrigin = false, sawControl = false;
  for (const auto& app : json::parse(discovered.body)) {
    sawOrigin |= app["port"] == origin_.port();
    sawControl |= app["port"] == app_->port();
  }
  EXPECT_TRUE(sawOrigin);
  EXPECT_FALSE(sawControl);  // the control server itself is never offered

  auto tools = nlohmann::ordered_json::parse(api("GET", "/api/video/tools").body);
  std::vector<std::string> keys;
  for (auto it = tools.begin(); it != tools.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "installing", "error"}));
}

}  // namespace
}  // namespace wl
