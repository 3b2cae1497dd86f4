// The account link and domain tunnels as registry operations, in process: a Manager with an
// in-memory store (so saves can be made to fail), the fake Cloudflare API and the fake connector.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloudflare/domain_tunnel.hpp"
#include "cloudflare/fake_cloudflare.hpp"
#include "http/server.hpp"
#include "sessions/screen_room.hpp"
#include "support/sandbox.hpp"
#include "tunnels/gateway.hpp"
#include "tunnels/manager.hpp"
#include "tunnels/manager_access.hpp"
#include "tunnels/persistence.hpp"
#include "tunnels/storage.hpp"

namespace wl::tunnels {
namespace {

using nlohmann::json;
using test::FakeCloudflare;
using test::kAccountID;
using test::kAPIToken;
using test::kOtherAccountID;
using test::kZoneID;
using test::waitFor;

// The tests compare error messages as whole texts, so a change of wording in the manager has to be
// made here as well.
const std::string kChooseSubdomain = "Choose a domain and enter a subdomain such as app (letters, numbers or hyphens)";
const std::string kChooseZone = "Choose an active domain in the linked account";
const std::string kForeignRecord = "This hostname has an existing DNS record. Choose another hostname; no record was changed";
const std::string kUUIDPattern = "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";

// Joins one Manager to a fake Cloudflare API, an in-memory store and the fake connector program.
// Tests call the manager directly and then compare its own state, the document in store_, and the
// requests, tunnels and records held by the fake API. Errors are injected with failSave on the
// store and fail on the API.
class DomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This folder is shared: the fake API is built on it, the fake connector gets it through the
    // environment, and setKnobs and domainRuns exchange files with the connector there.
    std::filesystem::create_directories(box_.file("fake"));
    ::setenv("WAYLOFT_FAKE_CONNECTOR_DIR", box_.file("fake").c_str(), 1);
    api_ = std::make_unique<FakeCloudflare>(box_.file("fake"));
    api_->seed();
    // Linking is refused without storage and creation without a connector, so both are in place
    // before a test body runs.
    m.setStorage(store_);
    m.setCloudBase(api_->base());
    m.setConnectorBinary([] { return test::fakeProgram("fake_connector"); });
  }
  void TearDown() override {
    m.stopAll();
    // Waiting for the done signals lets the runs finish before the fixture's members and the
    // shared folder go away.
    for (const auto& done : m.doneSignals()) done->wait();
  }

  FakeCloudflare& api() { return *api_; }

  Status link() { return m.linkAccount(kAccountID, kAPIToken); }

  Result<std::string> create(const std::string& subdomain, const std::string& name = "",
                             const std::string& zone = kZoneID, const std::string& target = "http://127.0.0.1:3000") {
    // prepareDomain creates and saves the tunnel without starting it; a test starts it with
    // restart. Its arguments come in another order than those of create, and all of them are
    // strings, so a swap would still compile.
    return ManagerTestAccess::prepareDomain(m, target, name, zone, subdomain);
  }

  std::shared_ptr<Tunnel> find(const std::string& id) {
    return ManagerTestAccess::withTunnel(m, id, [](std::shared_ptr<Tunnel> t) { return t; });
  }
  std::string statusOf(const std::string& id) {
    return ManagerTestAccess::statusOf(m, id);
  }
  json stateJSON() {
    nlohmann::ordered_json out;
    m.writeState(out);
    // Parsing the text again gives a plain json, whose keys are sorted, so comparisons do not
    // depend on the order in which writeState adds them.
    return json::parse(out.dump());
  }
  // Before the first save there is no document, and the result is a JSON null.
  json saved() { return json::parse(store_->stored().value_or("null")); }

  void setKnobs(const json& knobs) {
    // The stream is a temporary and closes at the end of this statement. The rename then puts the
    // finished file in place in one step, so a reader does not meet half a document.
    std::ofstream(box_.file("fake/knobs.json.tmp")) << knobs.dump();
    std::filesystem::rename(box_.file("fake/knobs.json.tmp"), box_.file("fake/knobs.json"));
  }
  // The fake connector's records of domain runs.
  std::vector<json> domainRuns() {
    std::vector<json> out;
    for (const auto& e : std::filesystem::directory_iterator(box_.file("fake"))) {
      // The folder also holds the knobs, which are no run record. Their temporary file ends in
      // .tmp and fails the extension test.
      if (e.path().extension() != ".json" || e.path().filename() == "knobs.json") continue;
      // The false makes broken JSON give a discarded value where it would otherwise throw, so a
      // record that is still being written is left out of this reading.
      auto r = json::parse(test::readFile(e.path().string()), nullptr, false);
      if (!r.is_discarded() && r["mode"] == "domain") out.push_back(r);
    }
    return out;
  }
  void stopAndWait(const std::string& id) {
    m.stop(id);
    // A failed ASSERT returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(waitFor([&] { return statusOf(id) == status::kStopped; }));
  }

  // Members are destroyed in reverse order, so the folder outlives the API, the store and the
  // manager. Keep it first.
  test::Sandbox box_;
  std::unique_ptr<FakeCloudflare> api_;
  std::shared_ptr<MemoryProfileStorage> store_ = std::make_shared<MemoryProfileStorage>();
  // The Manager ends before the I/O threads its gateways use, and joins its runs' threads.
  http::IoRuntime io_{2};
  Manager m{io_.context()};
};

// ---- Account link ----

TEST_F(DomainTest, LinkRefusesMalformedInputBeforeAnyCall) {
  const std::string refused = "Enter a valid account ID and API token";
  struct Case {
    std::string name, id, token;
  };
  // The lengths lie just outside the limits: 9 bytes are too few and 4097 one too many, as the
  // 4096 further down are accepted. The blank token has 12 spaces, enough by its raw length, and
  // is refused because white space is trimmed before the check.
  const std::vector<Case> cases = {
      {"token of 9 bytes", kAccountID, "123456789"},
      {"token of 4097 bytes", kAccountID, std::string(4097, 't')},
      {"token with a line feed", kAccountID, "api-token\n0123456789"},
      {"token with a carriage return", kAccountID, "api-token\r0123456789"},
      {"id of 31 digits", kAccountID.substr(1), kAPIToken},
      {"id with a non-hex digit", "g" + kAccountID.substr(1), kAPIToken},
      {"blank token", kAccountID, "            "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = m.linkAccount(c.id, c.token);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, refused);
  }
  // Malformed input must be refused before a request is sent or a save is tried.
  EXPECT_EQ(api().requestCount(), 0u);
  EXPECT_EQ(store_->saveAttempts(), 0);

  // 4096 bytes are fine, and white space around both values is ignored.
  std::string longToken(4096, 'k');
  // The fake API has to know this token, or the link would be refused for a reason other than its
  // length.
  api().addAccount(kAccountID, "", longToken);
  ASSERT_TRUE(m.linkAccount(" \t" + kAccountID + "\n", "  " + longToken + " "));
  EXPECT_EQ(api().requests()[0]["authorization"], "Bearer " + longToken);
  EXPECT_EQ(saved()["account"]["token"], longToken);
}

TEST_F(DomainTest, LinkProbesTheAccountZonesAndTunnelsAndSavesTheAccount) {
  ASSERT_TRUE(link());
  auto reqs = api().requests();
  // A link makes these three reads in this order. FailedRelinkKeepsThePreviousAccount makes them
  // go wrong one after another.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["path"], "/accounts/" + kAccountID);
  EXPECT_EQ(reqs[1]["path"], "/zones");
  EXPECT_EQ(reqs[2]["path"], "/accounts/" + kAccountID + "/cfd_tunnel");
  // Comparing the whole object also catches an extra key, and the same check on the state would
  // show a token that slipped into it.
  EXPECT_EQ(saved()["account"], json({{"id", kAccountID}, {"name", "Ann's account"}, {"token", kAPIToken}}));
  // The dashboard sees the id and the name, never the token.
  EXPECT_EQ(stateJSON()["account"], json({{"id", kAccountID}, {"name", "Ann's account"}}));
}

TEST_F(DomainTest, LinkNeedsStorageAndAnOpenApplication) {
  // This manager has the API address but no storage, so the refusal can come from the missing
  // storage alone. The fixture's own manager then covers closing, and neither refusal may cost a
  // request.
  Manager bare{io_.context()};
  bare.setCloudBase(api().base());
  auto s = bare.linkAccount(kAccountID, kAPIToken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Secure storage is unavailable. Use the desktop application");
  m.setClosing();
  s = link();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Application is closing");
  EXPECT_EQ(api().requestCount(), 0u);
}

TEST_F(DomainTest, UpperCaseAccountIDIsADifferentAccount) {
  std::string upper = kAccountID;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case hex digits pass the input check and go into the path as typed. The account that
  // comes back has the lower-case ID, and the comparison of the two respects case.
  auto s = m.linkAccount(upper, kAPIToken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Cloudflare returned a different account");
  EXPECT_EQ(api().requests()[0]["path"], "/accounts/" + upper);
  EXPECT_TRUE(stateJSON()["account"].is_null());
}

TEST_F(DomainTest, FailedRelinkKeepsThePreviousAccount) {
  ASSERT_TRUE(link());
  const std::string newToken = "second-token-0123456789";
  // The fake API must accept the second token, or the cases below would not get as far as the
  // answer each one injects.
  api().addAccount(kAccountID, "", newToken);
  struct Case {
    std::string name;
    json how;
    std::string message;
  };
  // The cases follow the order of the link's three reads, so each one gets past the reads before
  // it. The second is a success by its status and fails just on the ID in its body.
  const std::vector<Case> cases = {
      {"account refused", {{"path", "/accounts/" + kAccountID}, {"status", 403}},
       "Cloudflare denied access. Check the token permissions and selected account/domains"},
      {"another account answers", {{"path", "/accounts/" + kAccountID}, {"status", 200}, {"result", {{"id", kOtherAccountID}}}},
       "Cloudflare returned a different account"},
      {"zones refused", {{"path", "/zones"}, {"status", 500}, {"code", 9}},
       "Cloudflare request failed (HTTP 500, code 9). Check your account in Cloudflare"},
      {"tunnels refused", {{"path", "/accounts/" + kAccountID + "/cfd_tunnel"}, {"status", 403}},
       "Cloudflare denied access. Check the token permissions and selected account/domains"},
  };
  int saves = store_->saveAttempts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rule is used up by the request it matches; otherwise the 403 of the first case would still
    // answer in the second.
    api().fail(c.how);
    auto s = m.linkAccount(kAccountID, newToken);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
  }
  EXPECT_EQ(store_->saveAttempts(), saves);

  // A save that fails puts the previous account back as well.
  store_->failSave(5);
  auto s = m.linkAccount(kAccountID, newToken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Could not save tunnels to the keyring: " + storeErrorMessage(5));
  // The request list grows at its end, so the count taken now is the index of the next request.
  // Its authorization header shows which token the manager really holds after the failed save.
  std::size_t before = api().requestCount();
  ASSERT_TRUE(m.accountZones());
  EXPECT_EQ(api().requests()[before]["authorization"], "Bearer " + kAPIToken);
  store_->failSave(std::nullopt);

  // The same account with a new token replaces it.
  ASSERT_TRUE(m.linkAccount(kAccountID, newToken));
  EXPECT_EQ(saved()["account"]["token"], newToken);
}

TEST_F(DomainTest, FirstLinkWhoseSaveFailsLeavesNoAccount) {
  store_->failSave(3);
  auto s = link();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Could not save tunnels to the keyring: " + storeErrorMessage(3));
  // There is no earlier account to go back to, so the failed save must return the manager to
  // having none.
  EXPECT_TRUE(stateJSON()["account"].is_null());
  EXPECT_EQ(m.accountZones().error().message, "Link a Cloudflare account first");
}

TEST_F(DomainTest, DomainTunnelsPinTheAccount) {
  ASSERT_TRUE(link());
  auto id = create("app");
  ASSERT_TRUE(id) << id.error().message;
  // The other account is valid in the fake API, so the refusal can come only from the saved domain
  // tunnel. The unchanged request count below shows that both refusals are decided locally.
  api().addAccount(kOtherAccountID, "Other", "other-token-0123456789");
  std::size_t before = api().requestCount();
  auto s = m.linkAccount(kOtherAccountID, "other-token-0123456789");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Remove this account's domain tunnels before switching accounts");
  s = m.unlinkAccount();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Remove your domain tunnels before disconnecting the account");
  EXPECT_EQ(api().requestCount(), before);
  // The same account may be linked again, for example with a new token.
  ASSERT_TRUE(link());

  // With its last domain tunnel gone the account may be unlinked. The first try fails at the save
  // and must leave the account linked.
  ASSERT_TRUE(m.remove(*id));
  store_->failSave(4);
  s = m.unlinkAccount();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Could not save tunnels to the keyring: " + storeErrorMessage(4));
  EXPECT_EQ(stateJSON()["account"]["id"], kAccountID);
  store_->failSave(std::nullopt);
  before = api().requestCount();
  ASSERT_TRUE(m.unlinkAccount());
  EXPECT_EQ(api().requestCount(), before);  // nothing is sent to Cloudflare
  EXPECT_TRUE(stateJSON()["account"].is_null());
  // The key itself is gone from the saved document, not merely set to null.
  EXPECT_FALSE(saved().contains("account"));
}

TEST_F(DomainTest, AccountZones) {
  EXPECT_EQ(m.accountZones().error().message, "Link a Cloudflare account first");
  ASSERT_TRUE(link());
  auto zones = m.accountZones();
  ASSERT_TRUE(zones) << zones.error().message;
  ASSERT_EQ(zones->size(), 1u);
  EXPECT_EQ((*zones)[0].name, "example.com");
}

// ---- Creation ----

TEST_F(DomainTest, RefusedCreationsChangeNothingInCloudflare) {
  ASSERT_TRUE(link());
  const std::string otherZone(32, 'c'), pendingZone(32, 'd'), upperZone(32, 'e'), longZone(32, 'f');
  // Each added zone is unusable in its own way: owned by another account though shared with this
  // one, not active yet, or named with a capital letter.
  api().addZone({{"id", otherZone}, {"name", "theirs.com"}, {"accountId", kOtherAccountID}, {"sharedWith", {kAccountID}}});
  api().addZone({{"id", pendingZone}, {"name", "pending.com"}, {"status", "pending"}, {"accountId", kAccountID}});
  api().addZone({{"id", upperZone}, {"name", "Example.org"}, {"accountId", kAccountID}});
  // Four labels of 60 with three dots make 243 bytes. The subdomain "abcdefghij" and its dot bring
  // the hostname to 254, one more than the 253 allowed.
  std::string label(60, 'l');
  api().addZone({{"id", longZone}, {"name", label + "." + label + "." + label + "." + label}, {"accountId", kAccountID}});
  api().addRecord({{"zoneId", kZoneID}, {"type", "A"}, {"name", "taken.example.com"}, {"content", "192.0.2.1"}});
  api().addRecord({{"zoneId", kZoneID}, {"type", "CNAME"}, {"name", "tunnel.example.com"},
                   {"content", "01234567-89ab-cdef-0123-456789abcdef.cfargotunnel.com"}, {"proxied", true}});

  struct Case {
    std::string name, subdomain, zone, message;
    std::string target = "http://127.0.0.1:3000";
    std::string tunnelName = "";
  };
  // Cases that leave out the target or the tunnel name use the defaults in Case. The long name
  // repeats a two-byte character 81 times, so it has 162 bytes, but the limit of 80 counts code
  // points. "Tunnel" meets the existing tunnel.example.com record because the subdomain is
  // lower-cased first.
  const std::vector<Case> cases = {
      {"bad target", "app", kZoneID, "Use an http:// or https:// local URL without credentials or a fragment", "ftp://127.0.0.1/"},
      {"LAN target", "app", kZoneID, "Use localhost, 127.0.0.1, or ::1", "http://192.168.1.5:80"},
      {"name of 81 code points", "app", kZoneID, "Tunnel name must be 80 characters or fewer", "http://127.0.0.1:3000",
       [] { std::string s; for (int i = 0; i < 81; ++i) s += "\xC3\xA9"; return s; }()},
      {"subdomain with a dot", "a.b", kZoneID, kChooseSubdomain},
      {"leading hyphen", "-app", kZoneID, kChooseSubdomain},
      {"trailing hyphen", "app-", kZoneID, kChooseSubdomain},
      {"64 characters", std::string(64, 'a'), kZoneID, kChooseSubdomain},
      {"empty subdomain", "  ", kZoneID, kChooseSubdomain},
      {"underscore", "my_app", kZoneID, kChooseSubdomain},
      {"malformed zone id", "app", "example.com", kChooseSubdomain},
      {"zone of another account", "app", otherZone, kChooseZone},
      {"pending zone", "app", pendingZone, kChooseZone},
      {"upper-case zone name", "app", upperZone, kChooseZone},
      {"unknown zone", "app", std::string(32, '9'), "Cloudflare resource not found. Refresh the account and try again"},
      {"hostname over 253 bytes", "abcdefghij", longZone, "Invalid hostname"},
      {"hostname with an A record", "taken", kZoneID, "This hostname already has a DNS record. Choose another subdomain"},
      {"hostname with a tunnel CNAME", "Tunnel", kZoneID, "This hostname already has a DNS record. Choose another subdomain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = create(c.subdomain, c.tunnelName, c.zone, c.target);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message, c.message);
  }
  // Looking up zones and records is allowed during a refused creation; a request that changes
  // something is not.
  EXPECT_TRUE(api().changesSince(0).empty());
  EXPECT_TRUE(m.tunnelsSnapshot().empty());
  EXPECT_EQ(store_->saveAttempts(), 1);  // the link's
}

TEST_F(DomainTest, CreationNeedsAccountConnectorStorageAndAFreeHostname) {
  auto s = create("app");
  EXPECT_EQ(s.error().message, "Link a Cloudflare account first");
  ASSERT_TRUE(link());
  // An empty path stands for a connector that is not installed.
  m.setConnectorBinary([] { return std::string(); });
  EXPECT_EQ(create("app").error().message, "Install the Cloudflare connector first");
  m.setConnectorBinary([] { return test::fakeProgram("fake_connector"); });

  ASSERT_TRUE(create("app"));
  // Trimmed and lower-cased, " APP " becomes the subdomain that was just saved.
  EXPECT_EQ(create(" APP ").error().message, "A tunnel for this hostname is already saved");

  // A recorded storage error refuses a creation even though a store is set, with the same message
  // as no store at all. The error is cleared before the second case, so that each cause is tested
  // alone.
  m.setStorageError("Secret Service error 1");
  EXPECT_EQ(create("other").error().message, "Unlock the keyring and restart before creating a domain tunnel");
  m.setStorageError("");
  m.setStorage(nullptr);
  EXPECT_EQ(create("other").error().message, "Unlock the keyring and restart before creating a domain tunnel");
  m.setStorage(store_);
  m.setClosing();
  EXPECT_EQ(create("other").error().message, "Application is closing");
}

TEST_F(DomainTest, EightRunningTunnelsRefuseACreationBeforeAnyCall) {
  ASSERT_TRUE(link());
  // Ports 4001 to 4008 give eight different targets, which fills the limit exactly.
  for (int port = 1; port <= 8; ++port)
    ASSERT_TRUE(m.startConfigured("http://127.0.0.1:" + std::to_string(4000 + port), "", {}));
  std::size_t before = api().requestCount();
  EXPECT_EQ(create("app").error().message, "Stop a tunnel before starting another (maximum 8)");
  m.stop(m.tunnelsSnapshot()[0]->id);
  // The run must have ended, or the limit could still answer first. With seven left, the request
  // for port 4002 gets as far as the check for a target that is already in use.
  ASSERT_TRUE(waitFor([&] { return m.tunnelsSnapshot()[0]->done->isSet(); }));
  EXPECT_EQ(create("app", "", kZoneID, "http://127.0.0.1:4002").error().message, "This application already has a tunnel");
  EXPECT_EQ(api().requestCount(), before);
}

TEST_F(DomainTest, CreationSavesAStoppedTunnelAndItsNamedTunnel) {
  ASSERT_TRUE(link());
  // The spaces and the capital letter in " App " must be gone from the hostname, while the target
  // keeps its path.
  auto id = create(" App ", "", kZoneID, "http://localhost:3000/base");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->size(), 16u);
  auto t = find(*id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "app.example.com");
  EXPECT_EQ(t->target, "http://localhost:3000/base");
  EXPECT_EQ(t->url, "https://app.example.com");
  EXPECT_EQ(t->status, status::kStopped);
  EXPECT_FALSE(t->running());
  // A tunnel that has not run yet already has its done signal set, so waiting for it, as TearDown
  // does, returns at once.
  EXPECT_TRUE(t->done->isSet());
  ASSERT_TRUE(t->remote);
  EXPECT_EQ(t->remote->accountId, kAccountID);
  EXPECT_EQ(t->remote->zoneId, kZoneID);
  EXPECT_EQ(t->remote->hostname, "app.example.com");
  EXPECT_EQ(t->remote->dnsId, "");

  auto named = api().liveTunnels();
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0]["name"], "Wayloft-" + *id);
  EXPECT_EQ(named[0]["configSrc"], "cloudflare");
  EXPECT_EQ(t->remote->id, named[0]["id"]);
  EXPECT_TRUE(api().records().empty());  // the route is made at the first start
  EXPECT_TRUE(named[0]["config"].is_null());

  // The comparison is with the whole object, so it also shows that the empty dnsId is not written
  // as a key.
  json entry = saved()["tunnels"][0];
  EXPECT_EQ(entry["remote"], json({{"id", named[0]["id"]}, {"accountId", kAccountID}, {"zoneId", kZoneID},
                                   {"hostname", "app.example.com"}}));
  EXPECT_EQ(entry["id"], *id);

  // A hostname longer than a name may be gives its first 80 characters.
  const std::string longZone(32, 'f');
  // This zone name has 72 characters; "long-subdomain." adds 15 and makes 87. The display name is
  // cut to 80 but the hostname must stay whole, since the route is made from it.
  std::string zoneName = std::string(60, 'z') + ".example.com";
  api().addZone({{"id", longZone}, {"name", zoneName}, {"accountId", kAccountID}});
  auto longID = create("long-subdomain", "", longZone);
  ASSERT_TRUE(longID) << longID.error().message;
  EXPECT_EQ(find(*longID)->name, ("long-subdomain." + zoneName).substr(0, 80));
  EXPECT_EQ(find(*longID)->remote->hostname, "long-subdomain." + zoneName);
}

TEST_F(DomainTest, InvalidTunnelIDFromCloudflareSavesNothing) {
  ASSERT_TRUE(link());
  int saves = store_->saveAttempts();
  // The status says success, so only the check of the returned ID can stop this creation. Nothing
  // may be saved under an ID that is not a UUID.
  api().fail({{"method", "POST"}, {"path", "/accounts/" + kAccountID + "/cfd_tunnel"}, {"status", 200},
              {"result", {{"id", "not-a-uuid"}}}});
  auto id = create("app");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "Cloudflare returned an invalid tunnel ID. Check Networking > Tunnels in Cloudflare");
  EXPECT_EQ(store_->saveAttempts(), saves);
  EXPECT_TRUE(m.tunnelsSnapshot().empty());

  // Without a path the rule waits for the first POST, which is the creation of the named tunnel;
  // the lookups before it are not affected.
  api().fail({{"method", "POST"}, {"status", 409}, {"code", 1013}});
  EXPECT_EQ(create("app").error().message, "Cloudflare request failed (HTTP 409, code 1013). Check your account in Cloudflare");
  EXPECT_EQ(store_->saveAttempts(), saves);
}

TEST_F(DomainTest, SaveFailureAtCreationDeletesTheNamedTunnelAgain) {
  ASSERT_TRUE(link());
  store_->failSave(6);
  auto id = create("app");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "Could not save tunnels to the keyring: " + storeErrorMessage(6));
  EXPECT_TRUE(m.tunnelsSnapshot().empty());
  EXPECT_TRUE(api().liveTunnels().empty());
  // The fake API keeps deleted tunnels in its state. One entry with none live proves that the
  // named tunnel was made and then deleted, not that it was never made.
  EXPECT_EQ(api().state()["tunnels"].size(), 1u);

  // When the clean-up fails too, the message names the tunnel to delete by hand.
  api().fail({{"method", "DELETE"}, {"status", 404}});
  // The store still fails, as failSave lasts until it is reset, so the clean-up runs again. Here
  // its 404 counts as a failed clean-up, and the named tunnel stays live.
  id = create("app");
  ASSERT_FALSE(id);
  auto reqs = api().requests();
  std::string name;
  // The loop keeps the name from the last POST, which belongs to this second creation and not to
  // the one cleaned up above.
  for (const auto& r : reqs)
    if (r["method"] == "POST") name = json::parse(r["body"].get<std::string>())["name"];
  ASSERT_TRUE(name.starts_with("Wayloft-"));
  EXPECT_EQ(id.error().message, "Could not save tunnel; cleanup also failed. Remove " + name + " in Cloudflare before retrying");
  EXPECT_EQ(api().liveTunnels().size(), 1u);
  EXPECT_TRUE(m.tunnelsSnapshot().empty());
}

// ---- Start ----

TEST_F(DomainTest, FirstStartConfiguresTheRouteAndRunsTheConnectorWithTheTokenInItsEnvironment) {
  ASSERT_TRUE(link());
  ::setenv("CLOUDFLARE_API_TOKEN", "leaked", 1);
  ::setenv("TUNNEL_ORIGIN_CERT", "/nowhere", 1);
  // Both variables above are set in this process while the connector is started. The check of
  // cloudEnv below shows that the child gets neither of them, and just its own TUNNEL_TOKEN.
  ASSERT_TRUE(m.startDomainWithAuth("http://127.0.0.1:3000", "Shop", kZoneID, "shop", {}));
  ::unsetenv("CLOUDFLARE_API_TOKEN");
  ::unsetenv("TUNNEL_ORIGIN_CERT");
  auto t = m.tunnelsSnapshot().at(0);
  // The start returns before the connector has reported its connection, so the status is polled.
  ASSERT_TRUE(waitFor([&] { return statusOf(t->id) == status::kConnected; }));
  auto live = find(t->id);
  EXPECT_EQ(live->name, "Shop");
  EXPECT_EQ(live->url, "https://shop.example.com");

  auto named = api().liveTunnels().at(0);
  std::string gateway = live->gateway->address();
  // The route leads to the tunnel's gateway and not to the application's own port. The last rule
  // has no hostname and catches every other request; cloudflared requires such a rule at the end.
  EXPECT_EQ(named["config"], json({{"ingress", {{{"hostname", "shop.example.com"}, {"service", "http://" + gateway}},
                                                {{"service", "http_status:404"}}}}}));
  auto records = api().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"], "CNAME");
  EXPECT_EQ(records[0]["name"], "shop.example.com");
  EXPECT_EQ(records[0]["content"], named["id"].get<std::string>() + ".cfargotunnel.com");
  EXPECT_EQ(records[0]["proxied"], true);
  // The record's ID is kept both in memory and in the saved document, because a later removal
  // deletes by this ID.
  EXPECT_EQ(live->remote->dnsId, records[0]["id"]);
  EXPECT_EQ(saved()["tunnels"][0]["remote"]["dnsId"], records[0]["id"]);

  // PUT, then the route, then the token.
  std::vector<std::string> order;
  for (const auto& r : api().requests()) order.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  std::string tunnelPath = "/accounts/" + kAccountID + "/cfd_tunnel/" + named["id"].get<std::string>();
  // The requests of the link and of the creation come first, so only the last four belong to the
  // start.
  std::vector<std::string> tail(order.end() - 4, order.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"PUT " + tunnelPath + "/configurations", "GET /zones/" + kZoneID + "/dns_records",
                                            "POST /zones/" + kZoneID + "/dns_records", "GET " + tunnelPath + "/token"}));

  // The connector process writes its record by itself, so the file can appear later than the
  // connected status.
  ASSERT_TRUE(waitFor([&] { return domainRuns().size() == 1; }));
  json run = domainRuns()[0];
  // The arguments hold no token; the whole list is compared, so a token added to the command line
  // would fail here.
  EXPECT_EQ(run["args"], json({"tunnel", "--no-autoupdate", "--metrics", run["metricsAddress"], "run"}));
  std::vector<std::string> cloudEnv;
  for (const auto& e : run["env"]) {
    std::string entry = e;
    if (entry.starts_with("TUNNEL_") || entry.starts_with("CLOUDFLARE_")) cloudEnv.push_back(entry);
  }
  EXPECT_EQ(cloudEnv, std::vector<std::string>{"TUNNEL_TOKEN=" + named["token"].get<std::string>()});
  EXPECT_EQ(run["origin"], "http://" + gateway);

  // Stopped, the tunnel keeps its URL; started again, it adopts its own record.
  stopAndWait(t->id);
  EXPECT_EQ(find(t->id)->url, "https://shop.example.com");
  std::size_t before = api().requestCount();
  ASSERT_TRUE(m.restart(t->id));
  // A POST would mean a second DNS record for the same hostname. The configuration may be sent
  // again.
  for (const auto& r : api().changesSince(before)) EXPECT_NE(r["method"], "POST") << r.dump();
  EXPECT_EQ(api().records().size(), 1u);
  EXPECT_EQ(find(t->id)->remote->dnsId, records[0]["id"]);
}

TEST_F(DomainTest, ConnectorOutputNeverShowsEitherToken) {
  ASSERT_TRUE(link());
  auto id = create("app");
  ASSERT_TRUE(id);
  std::string connectorToken = api().liveTunnels().at(0)["token"];
  // The knobs must be in place before the start that makes the connector print these lines. They
  // cover the account's token, the connector's token and an unknown text that only looks like a
  // token.
  setKnobs({{"lines", {"api token " + kAPIToken + " here", "connector token " + connectorToken,
                       "token-like eyJ" + std::string(40, 'A') + " end"}}});
  ASSERT_TRUE(m.restart(*id));
  ASSERT_TRUE(waitFor([&] { return statusOf(*id) == status::kConnected; }));
  // The lines are copied inside the callback, so the checks below work on a fixed list.
  auto logs = ManagerTestAccess::withTunnel(m, *id, [](const std::shared_ptr<Tunnel>& t) {
    return std::vector<std::string>(t->logs.begin(), t->logs.end());
  });
  std::string all;
  for (const auto& l : logs) all += l + "\n";
  // Secrets the manager knows become [redacted], while the text recognised by its form alone
  // becomes [redacted-token]. The different marks show which of the two steps caught each line.
  EXPECT_NE(all.find("api token [redacted] here"), std::string::npos) << all;
  EXPECT_NE(all.find("connector token [redacted]"), std::string::npos) << all;
  EXPECT_NE(all.find("token-like [redacted-token] end"), std::string::npos) << all;
  EXPECT_EQ(all.find(kAPIToken), std::string::npos);
  EXPECT_EQ(all.find(connectorToken), std::string::npos);
}

TEST_F(DomainTest, StartAdoptsItsOwnProxiedRecordWhateverItsLetterCase) {
  ASSERT_TRUE(link());
  auto id = create("app");
  ASSERT_TRUE(id);
  std::string uuid = find(*id)->remote->id;
  std::string upper = uuid;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The name and the content differ from the manager's own spelling in letter case and by a final
  // dot. DNS treats such names as equal, so the record still counts as this tunnel's own.
  std::string record = api().addRecord({{"zoneId", kZoneID}, {"type", "CNAME"}, {"name", "App.Example.com."},
                                        {"content", upper + ".CFARGOTUNNEL.com."}, {"proxied", true}});
  std::size_t before = api().requestCount();
  ASSERT_TRUE(m.restart(*id));
  EXPECT_EQ(find(*id)->remote->dnsId, record);
  EXPECT_EQ(saved()["tunnels"][0]["remote"]["dnsId"], record);
  // PUT is the configuration; a POST here would mean that the existing record was not recognised.
  for (const auto& r : api().changesSince(before)) EXPECT_EQ(r["method"], "PUT") << r.dump();
}

TEST_F(DomainTest, ForeignRecordsStopTheStartUntouched) {
  ASSERT_TRUE(link());
  auto id = create("app");
  ASSERT_TRUE(id);
  std::string uuid = find(*id)->remote->id;
  std::string own = uuid + ".cfargotunnel.com";
  struct Case {
    std::string name;
    std::vector<json> records;
    std::string message;
  };
  // A start adopts a record only when it is the single one for the hostname, a proxied CNAME and
  // aimed at this tunnel. Each case breaks one of these conditions. A foreign record beside its
  // own counts as foreign, while two of its own get a message of their own.
  const std::vector<Case> cases = {
      {"unproxied own CNAME", {{{"type", "CNAME"}, {"content", own}, {"proxied", false}}}, kForeignRecord},
      {"A record", {{{"type", "A"}, {"content", "192.0.2.1"}, {"proxied", true}}}, kForeignRecord},
      {"CNAME to another tunnel", {{{"type", "CNAME"}, {"content", "x.cfargotunnel.com"}, {"proxied", true}}}, kForeignRecord},
      {"own and foreign", {{{"type", "CNAME"}, {"content", own}, {"proxied", true}}, {{"type", "TXT"}, {"content", "v=spf1"}}},
       kForeignRecord},
      {"two of its own", {{{"type", "CNAME"}, {"content", own}, {"proxied", true}}, {{"type", "CNAME"}, {"content", own + "."}, {"proxied", true}}},
       "Multiple DNS records exist for this hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    // Each record is copied, since the cases are const and still lack the zone and the name.
    for (json r : c.records) {
      r["zoneId"] = kZoneID;
      r["name"] = "app.example.com";
      ids.push_back(api().addRecord(r));
    }
    std::size_t before = api().requestCount();
    auto s = m.restart(*id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
    // The configuration is sent before the DNS lookup, so a PUT is expected even in a start that
    // is then refused. No record may be made or changed.
    for (const auto& r : api().changesSince(before)) EXPECT_EQ(r["method"], "PUT") << r.dump();
    auto t = find(*id);
    EXPECT_FALSE(t->running());
    EXPECT_EQ(t->remote->dnsId, "");
    // The gateway opened for this start must not go on listening after the failure.
    EXPECT_TRUE(t->gateway->closed());
    // Clear the scene for the next case through the API itself.
    cloudflare::Client client(kAPIToken, api().base(), nullptr);
    for (const auto& rid : ids) ASSERT_TRUE(cloudflare::deleteRecord(client, kZoneID, rid));
  }
  // The DNS check comes before the token is fetched, so no case may get as far as running the
  // connector.
  EXPECT_TRUE(domainRuns().empty());
}

TEST_F(DomainTest, FailedFirstStartLeavesTheTunnelSavedAndStopped) {
  ASSERT_TRUE(link());
  auto id = create("app");
  ASSERT_TRUE(id);
  std::string tokenPath = "/accounts/" + kAccountID + "/cfd_tunnel/" + find(*id)->remote->id + "/token";
  // The request succeeds but its token is empty. This is the last call of a start, so the route
  // already exists when the start gives up.
  api().fail({{"method", "GET"}, {"path", tokenPath}, {"status", 200}, {"result", ""}});
  auto s = m.restart(*id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Cloudflare returned an empty connector token");
  auto t = m.tunnelsSnapshot().at(0);
  EXPECT_EQ(t->status, status::kStopped);
  EXPECT_FALSE(t->running());
  EXPECT_TRUE(domainRuns().empty());

  // Through startDomainWithAuth the start error is wrapped.
  api().fail({{"method", "PUT"}, {"status", 500}, {"code", 1056}});
  // The creation is complete and saved before the PUT fails. The tunnel therefore stays in the
  // list, and the message sends the user to its tile, not to a second creation.
  auto wrapped = m.startDomainWithAuth("http://127.0.0.1:3001", "", kZoneID, "second", {});
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message,
            "Domain tunnel saved but not started: Cloudflare request failed (HTTP 500, code 1056). Check your account in "
            "Cloudflare. Fix the issue, then use Start or Remove on its tile");
  ASSERT_EQ(m.tunnelsSnapshot().size(), 2u);
  EXPECT_EQ(m.tunnelsSnapshot()[1]->status, status::kStopped);
  EXPECT_EQ(saved()["tunnels"].size(), 2u);
}

TEST_F(DomainTest, InvalidRecordIDFromCloudflareStopsTheStart) {
  ASSERT_TRUE(link());
  auto id = create("app");
  ASSERT_TRUE(id);
  // The answer has a success status but an ID with path characters, which must be refused before
  // it is stored.
  api().fail({{"method", "POST"}, {"path", "/zones/" + kZoneID + "/dns_records"}, {"status", 200}, {"result", {{"id", "../x"}}}});
  auto s = m.restart(*id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Cloudflare returned an invalid DNS record ID");
  EXPECT_EQ(find(*id)->remote->dnsId, "");
}

TEST_F(DomainTest, RouteSaveFailureKeepsTheRecordForTheNextStart) {
  ASSERT_TRUE(link());
  auto id = create("app");
  ASSERT_TRUE(id);
  // The creation is already saved, so the save that fails is the one that stores the new record's
  // ID.
  store_->failSave(8);
  auto s = m.restart(*id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Could not save tunnels to the keyring: " + storeErrorMessage(8));
  // The ID is taken back in memory to match the saved document, though the record itself stays in
  // Cloudflare.
  EXPECT_EQ(find(*id)->remote->dnsId, "");
  EXPECT_FALSE(find(*id)->running());
  auto records = api().records();
  ASSERT_EQ(records.size(), 1u);

  store_->failSave(std::nullopt);
  // The next start finds the record by its name and content and adopts it, so there is still just
  // one.
  ASSERT_TRUE(m.restart(*id));
  EXPECT_EQ(api().records().size(), 1u);
  EXPECT_EQ(find(*id)->remote->dnsId, records[0]["id"]);
}

// ---- Removal ----

TEST_F(DomainTest, RemovalDeletesOnlyTheRecordedRouteAndTheNamedTunnel) {
  ASSERT_TRUE(link());
  ASSERT_TRUE(m.startDomainWithAuth("http://127.0.0.1:3000", "", kZoneID, "app", {}));
  std::string id = m.tunnelsSnapshot().at(0)->id;
  EXPECT_EQ(m.remove(id).error().message, "Stop the tunnel before removing it");
  stopAndWait(id);
  std::string uuid = find(id)->remote->id;
  std::string own = find(id)->remote->dnsId;
  // The twin has the same name and content as the tunnel's own record and differs only by its ID.
  // With a recorded ID the removal must go by that ID and leave the twin alone.
  std::string twin = api().addRecord({{"zoneId", kZoneID}, {"type", "CNAME"}, {"name", "app.example.com"},
                                      {"content", uuid + ".cfargotunnel.com"}, {"proxied", true}});
  std::string other = api().addRecord({{"zoneId", kZoneID}, {"type", "A"}, {"name", "www.example.com"}, {"content", "192.0.2.1"}});

  ASSERT_TRUE(m.remove(id));
  std::vector<std::string> left;
  for (const auto& r : api().records()) left.push_back(r["id"]);
  EXPECT_EQ(left, (std::vector<std::string>{twin, other}));
  EXPECT_TRUE(api().liveTunnels().empty());
  EXPECT_TRUE(m.tunnelsSnapshot().empty());
  EXPECT_TRUE(saved()["tunnels"].empty());
  EXPECT_NE(own, twin);
}

TEST_F(DomainTest, RemovalWithoutARecordedRouteDeletesEveryMatchingRecord) {
  ASSERT_TRUE(link());
  auto id = create("app");
  ASSERT_TRUE(id);
  std::string uuid = find(*id)->remote->id;
  // The tunnel was never started, so no record ID is known and the removal searches by name and
  // content. This match is wider than the one at a start: the unproxied record below is deleted
  // too, as are spellings with capitals or a final dot. The TXT record under the same name must
  // stay.
  api().addRecord({{"zoneId", kZoneID}, {"type", "CNAME"}, {"name", "app.example.com"}, {"content", uuid + ".cfargotunnel.com"},
                   {"proxied", true}});
  api().addRecord({{"zoneId", kZoneID}, {"type", "CNAME"}, {"name", "APP.example.com."}, {"content", uuid + ".cfargotunnel.com."},
                   {"proxied", false}});
  std::string txt = api().addRecord({{"zoneId", kZoneID}, {"type", "TXT"}, {"name", "app.example.com"}, {"content", "hello"}});
  ASSERT_TRUE(m.remove(*id));
  ASSERT_EQ(api().records().size(), 1u);
  EXPECT_EQ(api().records()[0]["id"], txt);
  EXPECT_TRUE(api().liveTunnels().empty());
}

TEST_F(DomainTest, InterruptedRemovalCanBeRepeated) {
  ASSERT_TRUE(link());
  ASSERT_TRUE(m.startDomainWithAuth("http://127.0.0.1:3000", "", kZoneID, "app", {}));
  std::string id = m.tunnelsSnapshot().at(0)->id;
  stopAndWait(id);
  std::string tunnelPath = "/accounts/" + kAccountID + "/cfd_tunnel/" + find(id)->remote->id;
  // The DNS record is deleted before the named tunnel, so this failure stops the removal half-way.
  api().fail({{"method", "DELETE"}, {"path", tunnelPath}, {"status", 500}, {"code", 1022}});
  auto s = m.remove(id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Cloudflare request failed (HTTP 500, code 1022). Check your account in Cloudflare");
  // The tunnel stays in the list and in the saved document, so that the removal can be tried
  // again.
  EXPECT_TRUE(find(id));
  EXPECT_TRUE(api().records().empty());  // deleted records stay deleted
  EXPECT_EQ(saved()["tunnels"].size(), 1u);

  // The record is gone by now and the named tunnel answers 404: both count as done.
  api().fail({{"method", "DELETE"}, {"path", tunnelPath}, {"status", 404}, {"code", 1003}});
  ASSERT_TRUE(m.remove(id));
  EXPECT_TRUE(m.tunnelsSnapshot().empty());
}

TEST_F(DomainTest, RemovalNeedsItsOwnAccountLinked) {
  // A saved document whose tunnel belongs to another account than the linked one.
  json doc = {{"account", {{"id", kAccountID}, {"name", "A"}, {"token", kAPIToken}}},
              {"version", 4},
              {"tunnels", {{{"remote", {{"id", "01234567-89ab-cdef-0123-456789abcdef"}, {"accountId", kOtherAccountID},
                                        {"zoneId", kZoneID}, {"hostname", "app.example.com"}}},
                            {"id", "00112233aabbccdd"}, {"name", ""}, {"target", "http://127.0.0.1:3000"},
                            {"auth", {{"enabled", false}, {"username", ""}, {"hasPassword", false}}}}}}};
  // The manager refuses to switch accounts while a domain tunnel exists, so this state cannot be
  // reached by linking. It is written straight into the store and loaded from there.
  store_->setStored(doc.dump());
  ASSERT_TRUE(restoreProfiles(m));
  auto start = m.restart("00112233aabbccdd");
  ASSERT_FALSE(start);
  // The bytes E2 80 99 are a curly apostrophe in UTF-8. The message for a removal has a plain one,
  // so the two texts differ in more than their ending.
  EXPECT_EQ(start.error().message, "Reconnect this tunnel\xE2\x80\x99s Cloudflare account");
  auto s = m.remove("00112233aabbccdd");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Reconnect this tunnel's Cloudflare account to remove it");
  EXPECT_EQ(m.tunnelsSnapshot().size(), 1u);
  // The account IDs are compared before a request is sent, so the linked account's token is not
  // used on another account's tunnel.
  EXPECT_EQ(api().requestCount(), 0u);
}

}  // namespace
}  // namespace wl::tunnels

namespace wl::tunnels {
namespace {

TEST_F(DomainTest, DomainSessionPublishesItsRoomUnderTheHostname) {
  ASSERT_TRUE(link());
  auto config = sessions::screenConfig("720", "", "", "");
  ASSERT_TRUE(config);
  // A session's placeholder target is never "another tunnel of this application".
  ASSERT_TRUE(m.createScreen("", "domain", kZoneID, "live", *config, {}));
  ASSERT_TRUE(m.createScreen("Second", "domain", kZoneID, "live2", *config, {}));
  auto list = m.tunnelsSnapshot();
  ASSERT_EQ(list.size(), 2u);
  auto t = list[0];
  ASSERT_TRUE(waitFor([&] { return statusOf(t->id) == status::kConnected; }));
  auto live = find(t->id);
  EXPECT_EQ(live->name, "Live demonstration");
  ASSERT_TRUE(live->screenRoom);
  // The public URL is the hostname followed by the room's own path prefix, and the target is the
  // address the room listens on. Neither is chosen by the caller.
  EXPECT_EQ(live->url, "https://live.example.com" + live->screenRoom->prefix());
  EXPECT_EQ(live->target, "http://" + live->screenRoom->address());
  auto named = api().liveTunnels().at(0);
  EXPECT_EQ(named["config"]["ingress"][0]["service"], "http://" + live->gateway->address());
  // The settings left empty in screenConfig are not saved; only the quality is.
  EXPECT_EQ(saved()["tunnels"][0]["screen"], json({{"quality", "720"}}));

  // The room's end stops exactly this run; a restarted run gets a new room and URL.
  std::string firstURL = live->url;
  // The second session must be connected before the first room ends, or the check that it stays
  // connected would prove nothing.
  ASSERT_TRUE(waitFor([&] { return statusOf(list[1]->id) == status::kConnected; }));
  live->screenRoom->end();
  ASSERT_TRUE(waitFor([&] { return statusOf(t->id) == status::kStopped; }));
  EXPECT_EQ(statusOf(list[1]->id), status::kConnected);
  EXPECT_EQ(find(t->id)->url, "https://live.example.com" + live->screenRoom->prefix());  // a domain tunnel keeps its URL
  ASSERT_TRUE(m.restart(t->id));
  ASSERT_TRUE(waitFor([&] { return statusOf(t->id) == status::kConnected; }));
  // The hostname stays the same and the new room brings a new prefix, so a link to the earlier
  // session differs from the new one.
  EXPECT_NE(find(t->id)->url, firstURL);
  EXPECT_TRUE(find(t->id)->url.starts_with("https://live.example.com/r/"));
  // An older run's room ending cannot stop the newer run.
  live->screenRoom->end();
  // live still holds the first run's room, so ending it again must not reach the run that replaced
  // it.
  EXPECT_EQ(statusOf(t->id), status::kConnected);

  // The tunnel type is compared with regard to case, so "Domain" is unknown although "domain"
  // works.
  auto unknown = m.createScreen("", "Domain", kZoneID, "x", *config, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown tunnel type");
}

}  // namespace
}  // namespace wl::tunnels
