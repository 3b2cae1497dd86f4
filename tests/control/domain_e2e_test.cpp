// Domain tunnels end to end: the real binary against the fake Cloudflare API, with the fake
// connector on its search path and the real Secret Service (run under scripts/with-keyring).
// The fake API hands each accepted ingress configuration to the fake connector, as Cloudflare
// hands it to cloudflared, so visitors reach the gateway through the configured hostname.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloudflare/fake_cloudflare.hpp"
#include "control/tunnel_fixture.hpp"

namespace wl {
namespace {

using nlohmann::json;
using test::kAccountID;
using test::kAPIToken;
using test::kZoneID;
using test::waitFor;

// The program with the fake Cloudflare API, seeded, beside it.
class CloudflareFixture : public test::TunnelFixture {
 protected:
  void SetUp() override {
    api_ = std::make_unique<test::FakeCloudflare>(box_.file("fake"));
    api_->seed();
    TunnelFixture::SetUp();
  }
  std::unique_ptr<test::FakeCloudflare> api_;
};

class DomainTunnelsTest : public test::SavedStore<CloudflareFixture> {
 protected:
  std::vector<std::string> extraEnvironment() override {
    auto env = storeEnvironment();
    env.push_back("WAYLOFT_CLOUDFLARE_API_BASE=" + api_->base());
    return env;
  }
  http::ClientResponse link(const json& body = {{"accountID", kAccountID}, {"token", kAPIToken}}) {
    return api("POST", "/api/account/link", body);
  }
};

TEST_F(DomainTunnelsTest, LinkCreateUseStopRestartAndRemove) {
  auto linked = link();
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.body, "{}");
  EXPECT_EQ(state()["account"], json({{"id", kAccountID}, {"name", "Ann's account"}}));

  auto zones = api("GET", "/api/account/zones");
  ASSERT_EQ(zones.status, 200);
  EXPECT_EQ(zones.body, R"([{"id":")" + kZoneID + R"(","name":"example.com","status":"active","account":{"id":")" +
                            kAccountID + "\"}}]\n");

  auto started = api("POST", "/api/start",
                     {{"target", origin_.url()}, {"name", "Shop"}, {"mode", "domain"}, {"zoneID", kZoneID}, {"subdomain", " Shop "},
                      {"auth", {{"enabled", true}, {"username", "ann"}, {"password", "correct horse"}}}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{}");
  json t = state()["tunnels"].at(0);
  std::string id = t["id"];
  EXPECT_EQ(t["url"], "https://shop.example.com");
  EXPECT_EQ(t["name"], "Shop");
  json named = api_->liveTunnels().at(0);
  json records = api_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(t["remote"], json({{"id", named["id"]}, {"accountId", kAccountID}, {"zoneId", kZoneID},
                               {"hostname", "shop.example.com"}, {"dnsId", records[0]["id"]}}));
  ASSERT_TRUE(waitStatus(id, "Connected"));

  // A visitor of the hostname passes the edge, the gateway's authentication and reaches the app.
  json record = connectorRecord(id);
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record["mode"], "domain");
  EXPECT_EQ(visit(record, "/").status, 401);
  auto res = visit(record, "/page", {"Authorization: Basic YW5uOmNvcnJlY3QgaG9yc2U="});
  ASSERT_EQ(res.status, 200) << res.body;
  json echo = json::parse(res.body);
  EXPECT_EQ(echo["path"], "/page");
  EXPECT_EQ(echo["headers"]["X-Forwarded-Host"], "shop.example.com");

  // Neither token reaches the dashboard.
  std::string everything = api("GET", "/api/state").body;
  EXPECT_EQ(everything.find(kAPIToken), std::string::npos);
  EXPECT_EQ(everything.find(named["token"].get<std::string>()), std::string::npos);

  ASSERT_EQ(api("POST", "/api/stop?id=" + id).body, "{}");
  ASSERT_TRUE(waitStatus(id, "Stopped"));
  EXPECT_EQ(tunnel(id)["url"], "https://shop.example.com");

  // Across a restart of the program: the account and the stopped tunnel come back.
  restartApp();
  EXPECT_EQ(state()["account"], json({{"id", kAccountID}, {"name", "Ann's account"}}));
  t = tunnel(id);
  EXPECT_EQ(t["status"], "Stopped");
  EXPECT_EQ(t["url"], "https://shop.example.com");
  EXPECT_EQ(t["remote"]["dnsId"], records[0]["id"]);
  ASSERT_EQ(api("POST", "/api/restart?id=" + id).body, "{}");
  ASSERT_TRUE(waitStatus(id, "Connected"));
  EXPECT_EQ(api_->records(), records);  // its own record, adopted

  auto refused = api("POST", "/api/account/unlink");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Remove your domain tunnels before disconnecting the account\n");
  auto running = api("POST", "/api/remove?id=" + id);
  EXPECT_EQ(running.body, "Stop the tunnel before removing it\n");

  api("POST", "/api/stop?id=" + id);
  ASSERT_TRUE(waitStatus(id, "Stopped"));
  ASSERT_EQ(api("POST", "/api/remove?id=" + id).body, "{}");
  EXPECT_TRUE(api_->records().empty());
  EXPECT_TRUE(api_->liveTunnels().empty());
  EXPECT_TRUE(state()["tunnels"].empty());

  ASSERT_EQ(api("POST", "/api/account/unlink").body, "{}");
  EXPECT_TRUE(state()["account"].is_null());
  restartApp();
  EXPECT_TRUE(state()["account"].is_null());
}

TEST_F(DomainTunnelsTest, DomainFileShare) {
  ASSERT_EQ(link().status, 200);
  std::string path = box_.write("shared/plan.txt", "the plan");
  auto staged = api("POST", "/api/files/stage", {{"paths", {path}}});
  ASSERT_EQ(staged.status, 200) << staged.body;
  json draft = json::parse(staged.body);
  auto created = api("POST", "/api/files/create", {{"draftID", draft["id"]}, {"fileIDs", {draft["files"][0]["id"]}},
                                                   {"name", "Plans"}, {"mode", "domain"}, {"zoneID", kZoneID}, {"subdomain", "files"}});
  ASSERT_EQ(created.body, "{}");
  json t = state()["tunnels"].at(0);
  std::string id = t["id"], url = t["url"];
  ASSERT_TRUE(url.starts_with("https://files.example.com/s/") && url.ends_with("/")) << url;
  EXPECT_EQ(url.size(), std::string("https://files.example.com/s/").size() + 65);
  EXPECT_EQ(t["share"]["title"], "Plans");
  ASSERT_TRUE(waitStatus(id, "Connected"));
  json record = connectorRecord(id);
  ASSERT_FALSE(record.is_null());
  std::string prefix = url.substr(std::string("https://files.example.com").size());
  auto file = visit(record, prefix + "file/" + draft["files"][0]["id"].get<std::string>());
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "the plan");

  // Stopped and restored, the share keeps its address.
  api("POST", "/api/stop?id=" + id);
  ASSERT_TRUE(waitStatus(id, "Stopped"));
  restartApp();
  EXPECT_EQ(tunnel(id)["url"], url);
  EXPECT_EQ(tunnel(id)["share"], t["share"]);
}

TEST_F(DomainTunnelsTest, RouteAnswers) {
  auto zones = api("GET", "/api/account/zones");
  EXPECT_EQ(zones.status, 400);
  EXPECT_EQ(zones.body, "Link a Cloudflare account first\n");
  EXPECT_EQ(zones.header("Content-Type"), "text/plain; charset=utf-8");

  for (const std::string& body : {std::string("not json"), std::string(R"({"accountID": 5})"), "{\"token\":\"" + std::string(8200, 'x') + "\"}"}) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + app_->address() + "/api/account/link";
    req.headers = {"Authorization: Bearer " + app_->token(), "Content-Type: application/json"};
    req.body = body;
    auto res = http::Client().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "Invalid account settings\n");
  }
  auto bad = link({{"accountID", kAccountID}, {"token", "short"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Enter a valid account ID and API token\n");
  EXPECT_EQ(api_->requestCount(), 0u);

  // Keys match without regard to case.
  ASSERT_EQ(link({{"AccountID", kAccountID}, {"TOKEN", kAPIToken}}).body, "{}");

  auto sub = api("POST", "/api/start", {{"target", origin_.url()}, {"mode", "domain"}, {"zoneID", kZoneID}, {"subdomain", "a.b"}});
  EXPECT_EQ(sub.status, 400);
  EXPECT_EQ(sub.body, "Choose a domain and enter a subdomain such as app (letters, numbers or hyphens)\n");
  auto mode = api("POST", "/api/start", {{"target", origin_.url()}, {"mode", "Domain"}, {"zoneID", kZoneID}, {"subdomain", "app"}});
  EXPECT_EQ(mode.body, "Unknown tunnel type\n");

  // A failed first start keeps the tunnel, stopped, with its message wrapped.
  api_->fail({{"method", "PUT"}, {"status", 403}});
  auto failed = api("POST", "/api/start", {{"target", origin_.url()}, {"mode", "domain"}, {"zoneID", kZoneID}, {"subdomain", "app"}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body,
            "Domain tunnel saved but not started: Cloudflare denied access. Check the token permissions and selected "
            "account/domains. Fix the issue, then use Start or Remove on its tile\n");
  json list = state()["tunnels"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "Stopped");
  EXPECT_EQ(list[0]["name"], "app.example.com");
}

class UnsavedDomainTunnelsTest : public DomainTunnelsTest {
 protected:
  void SetUp() override {
    persist_.clear();
    DomainTunnelsTest::SetUp();
  }
};

TEST_F(UnsavedDomainTunnelsTest, HeadlessWithoutStorageRefusesBeforeAnyCall) {
  auto res = link();
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Secure storage is unavailable. Use the desktop application\n");
  auto start = api("POST", "/api/start", {{"target", origin_.url()}, {"mode", "domain"}, {"zoneID", kZoneID}, {"subdomain", "app"}});
  EXPECT_EQ(start.body, "Unlock the keyring and restart before creating a domain tunnel\n");
  EXPECT_EQ(api_->requestCount(), 0u);
}

}  // namespace
}  // namespace wl
