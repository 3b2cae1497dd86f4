// The profile document against an in-memory store: what is read, what is refused, what is written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include "tunnels/gateway.hpp"
#include "tunnels/manager.hpp"
#include "tunnels/persistence.hpp"
#include "tunnels/storage.hpp"

namespace wl::tunnels {
namespace {

using nlohmann::json;

// Thirty-two hex digits pass as an account id and serve as the zone id too, while the table below
// shows "nothex" refused in the account's place.
const std::string kAccount = "0123456789abcdef0123456789abcdef";
const std::string kTunnelUUID = "01234567-89ab-cdef-0123-456789abcdef";

// Salt and digest are saved as arrays of 32 numbers. The round brackets matter: with braces the
// vector would hold just the two numbers 32 and 0.
json zeros() { return json(std::vector<int>(32, 0)); }

// Builds a saved tunnel that restores without complaint, so a test passes in extra only what it
// wants to be different.
json entry(const std::string& id, json extra = json::object()) {
  json e = {{"id", id}, {"name", "app"}, {"target", "http://localhost:3000"},
            {"auth", {{"enabled", false}, {"username", ""}, {"hasPassword", false}, {"salt", zeros()}, {"digest", zeros()}}}};
  // The merge is shallow: a key in extra replaces the whole value. An extra "auth" holding only a
  // salt therefore drops enabled, username and the rest instead of keeping the defaults.
  e.update(extra);
  return e;
}

json document(json tunnels, int version = 4) { return {{"version", version}, {"tunnels", tunnels}}; }

// The io context is declared before the manager built on it, so it is destroyed after it. The
// store is set at once because restoreProfiles is given nothing but the manager, and the test
// keeps its own handle to script failures and look at saves.
struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<MemoryProfileStorage> store = std::make_shared<MemoryProfileStorage>();
  Manager manager{io};
  Fixture() { manager.setStorage(store); }
};

// One bad entry refuses the whole document. In the "session quality" row the valid tunnel "a"
// comes before the faulty "b", and still the manager must end up with no tunnels at all.
TEST(Restore, RefusesInvalidDocumentsWhole) {
  json remote = {{"id", kTunnelUUID}, {"accountId", kAccount}, {"zoneId", kAccount}, {"hostname", "app.example.com"}};
  struct Case {
    std::string name, bytes, error;
  };
  // Each copy of the remote, which is valid as it stands, gets a single fault, so the refusal can
  // only come from that field.
  json badRemote = remote;
  badRemote["hostname"] = "App.example.com";
  json badDns = remote;
  badDns["dnsId"] = "xyz";
  // Text that does not parse and values of the wrong type share one message. The salt byte 256
  // gets it too, being one past the 255 that a byte can hold. Values of the right type that break
  // a rule get the message of that rule.
  const std::vector<Case> cases = {
      {"damaged JSON", "{\"version\":4,", "Saved tunnel data could not be read"},
      {"wrong type", R"({"version":"4"})", "Saved tunnel data could not be read"},
      {"later version", document(json::array(), 5).dump(), "Unsupported saved tunnel format"},
      {"version 0", document(json::array(), 0).dump(), "Unsupported saved tunnel format"},
      // Versions beyond an int must not wrap around to a known one (2^32 + 4, 2^64 - 1, -2^32 + 4).
      {"version 4294967300", R"({"version":4294967300,"tunnels":[]})", "Unsupported saved tunnel format"},
      {"version 18446744073709551615", R"({"version":18446744073709551615})", "Unsupported saved tunnel format"},
      {"version -4294967292", R"({"version":-4294967292})", "Unsupported saved tunnel format"},
      {"bad account", json{{"version", 4}, {"account", {{"id", "nothex"}, {"token", "t"}}}, {"tunnels", json::array()}}.dump(),
       "Invalid saved Cloudflare account"},
      {"account without token", json{{"version", 4}, {"account", {{"id", kAccount}, {"token", ""}}}}.dump(),
       "Invalid saved Cloudflare account"},
      {"duplicate ids", document({entry("a"), entry("b"), entry("a")}).dump(), "Invalid saved tunnel"},
      {"empty id", document({entry("")}).dump(), "Invalid saved tunnel"},
      {"long name", document({entry("a", {{"name", std::string(81, 'n')}})}).dump(), "Invalid saved tunnel"},
      {"LAN target", document({entry("a", {{"target", "http://10.0.0.1:80"}})}).dump(), "Invalid saved target"},
      {"incomplete auth", document({entry("a", {{"auth", {{"enabled", true}, {"username", "u"}, {"hasPassword", false}}}})}).dump(),
       "Saved authentication is incomplete"},
      {"blank username", document({entry("a", {{"auth", {{"enabled", true}, {"username", "  "}, {"hasPassword", true}}}})}).dump(),
       "Saved authentication is incomplete"},
      {"upper-case hostname", document({entry("a", {{"remote", badRemote}})}).dump(), "Invalid saved domain tunnel"},
      {"bad dns id", document({entry("a", {{"remote", badDns}})}).dump(), "Invalid saved domain tunnel"},
      {"salt out of range", document({entry("a", {{"auth", {{"salt", {256}}}}})}).dump(), "Saved tunnel data could not be read"},
      {"session quality", document({entry("a"), entry("b", {{"screen", {{"quality", "480"}}}})}).dump(),
       "Choose a supported streaming quality"},
      {"session relay without URL", document({entry("a", {{"screen", {{"quality", "720"}, {"turnUsername", "u"}}}})}).dump(),
       "Enter the TURN server URL"},
      {"session with a stun relay",
       document({entry("a", {{"screen", {{"turnURL", "stun:x"}, {"turnUsername", "u"}, {"turnPassword", "p"}}}})}).dump(),
       "Enter a TURN URL, username and password"},
      {"session and share", document({entry("a", {{"screen", {{"quality", "720"}}}, {"share", {{"title", "t"}}}})}).dump(),
       "Conflicting saved share types"},
      {"session settings of the wrong type", document({entry("a", {{"screen", {{"quality", 720}}}})}).dump(),
       "Saved tunnel data could not be read"},
  };
  // A new fixture for each row keeps tunnels and save counts from carrying over, and the trace
  // names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.store->setStored(c.bytes);
    auto s = restoreProfiles(f.manager);
    // An accepted document has no error to read, so this must stop the test, which also skips the
    // rows after it.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.error);
    EXPECT_TRUE(f.manager.tunnelsSnapshot().empty());
    // Failed saves count as attempts too, so zero means that the refused document was not even at
    // risk of being overwritten.
    EXPECT_EQ(f.store->saveAttempts(), 0);
  }
}

// Loading accepts version 3 but does not rewrite it; the first change afterwards stores the
// document as version 4.
TEST(Restore, ReadsOlderVersionAndWritesVersionFour) {
  Fixture f;
  json remote = {{"id", kTunnelUUID}, {"accountId", kAccount}, {"zoneId", kAccount}, {"hostname", "app.example.com"}};
  f.store->setStored(json{{"account", {{"id", kAccount}, {"name", "Acme"}, {"token", "secret-token"}}},
                          {"version", 3},
                          {"tunnels", {entry("a"), entry("b", {{"remote", remote}, {"target", "HTTP://127.0.0.1:8080"}})}}}
                         .dump());
  ASSERT_TRUE(restoreProfiles(f.manager));
  auto list = f.manager.tunnelsSnapshot();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->status, "Stopped");
  // A restored tunnel has no run to wait for, so its done event is already set.
  EXPECT_TRUE(list[0]->done->isSet());
  EXPECT_EQ(list[0]->url, "");
  EXPECT_EQ(list[1]->url, "https://app.example.com");
  EXPECT_EQ(list[1]->target, "HTTP://127.0.0.1:8080");  // the stored text, not the normalised one

  // Removing one saves the document: version 4, compact, keys in order, bytes as number arrays.
  ASSERT_TRUE(f.manager.remove("a"));
  // Exactly one save, the one made by remove: the restore itself stored nothing.
  ASSERT_EQ(f.store->saves().size(), 1u);
  std::string saved = f.store->saves()[0];
  EXPECT_EQ(saved.find('\n'), std::string::npos);
  // The plain json type sorts its keys, which would hide the order checked here; ordered_json
  // keeps them as they stand in the text.
  auto doc = nlohmann::ordered_json::parse(saved);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "version", "tunnels"}));
  EXPECT_EQ(doc["version"], 4);
  EXPECT_EQ(doc["account"]["token"], "secret-token");
  ASSERT_EQ(doc["tunnels"].size(), 1u);
  auto& t = doc["tunnels"][0];
  keys.clear();
  for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"remote", "id", "name", "target", "auth"}));
  EXPECT_TRUE(t["auth"]["salt"].is_array());
  EXPECT_EQ(t["auth"]["salt"].size(), 32u);
}

// Covers a session with a relay, a domain session with an empty quality and an ordinary tunnel,
// through restore, the reported state and the next save.
TEST(Restore, SessionSettingsComeBackAndAreSavedAgain) {
  Fixture f;
  json remote = {{"id", kTunnelUUID}, {"accountId", kAccount}, {"zoneId", kAccount}, {"hostname", "live.example.com"}};
  // The space at the end of the user name is deliberate: credentials must come back exactly as
  // stored, not trimmed.
  json screen = {{"quality", "1440"}, {"turnURL", "turn:relay.example.com"}, {"turnUsername", "u "}, {"turnPassword", "p"}};
  f.store->setStored(document({entry("s", {{"screen", screen}, {"target", "http://127.0.0.1:1"}}),
                               entry("d", {{"screen", {{"quality", ""}}}, {"remote", remote}}), entry("a")})
                         .dump());
  ASSERT_TRUE(restoreProfiles(f.manager));
  auto list = f.manager.tunnelsSnapshot();
  ASSERT_EQ(list.size(), 3u);
  ASSERT_TRUE(list[0]->screen);
  EXPECT_EQ(list[0]->screen->quality, "1440");
  EXPECT_TRUE(list[0]->screen->relay);
  EXPECT_EQ(list[0]->screen->turnUsername, "u ");
  EXPECT_EQ(list[1]->screen->quality, "1080");  // the empty default
  EXPECT_EQ(list[1]->url, "");                  // a domain session has no URL until its room exists
  EXPECT_FALSE(list[2]->screen);
  EXPECT_FALSE(list[0]->screenRoom);

  nlohmann::ordered_json state;
  f.manager.writeState(state);
  // Comparing the exact text shows that the state reports only whether there is a relay, and gives
  // away neither its URL nor its user name and password.
  EXPECT_EQ(state["tunnels"][0]["screen"].dump(), R"({"quality":"1440","relay":true})");
  EXPECT_FALSE(state["tunnels"][0].contains("session"));
  EXPECT_FALSE(state["tunnels"][2].contains("screen"));

  // Removing the ordinary tunnel is just a way to cause a save; both sessions stay in the
  // document, at indexes 0 and 1.
  ASSERT_TRUE(f.manager.remove("a"));
  auto doc = nlohmann::ordered_json::parse(f.store->saves().back());
  // Unlike the state, the saved document needs the full relay settings, or the session could not
  // be restored with them.
  EXPECT_EQ(doc["tunnels"][0]["screen"].dump(),
            R"({"quality":"1440","turnURL":"turn:relay.example.com","turnUsername":"u ","turnPassword":"p"})");
  EXPECT_EQ(doc["tunnels"][1]["screen"].dump(), R"({"quality":"1080"})");  // empty texts left out
  EXPECT_EQ(doc["tunnels"][0].begin().key(), "screen");
}

// A change that cannot be saved must not stay in memory either, or the running manager and the
// keyring would disagree.
TEST(Persist, FailedSaveRollsBack) {
  Fixture f;
  f.store->setStored(document({entry("a"), entry("b")}).dump());
  ASSERT_TRUE(restoreProfiles(f.manager));
  // The failure stays in force until it is cleared, so it hits both the remove and the updateAuth
  // below.
  f.store->failSave(-2);

  auto removed = f.manager.remove("a");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "Could not save tunnels to the keyring: " + storeErrorMessage(-2));
  EXPECT_EQ(f.manager.tunnelsSnapshot().size(), 2u);

  auto auth = f.manager.updateAuth("b", true, "ann", "long enough");
  ASSERT_FALSE(auth);
  // The check reads the gateway's own settings, since these too must be back to what they were.
  EXPECT_FALSE(f.manager.tunnelsSnapshot()[1]->gateway->authSnapshot().view.enabled);

  // The same call with the same arguments now succeeds, which proves that the save alone caused
  // the refusal above.
  f.store->failSave(std::nullopt);
  ASSERT_TRUE(f.manager.updateAuth("b", true, "ann", "long enough"));
  EXPECT_TRUE(f.manager.tunnelsSnapshot()[1]->gateway->authSnapshot().view.hasPassword);
}

// When the stored tunnels could not be read, a later save would replace them with a list that
// lacks them. Once the load error is handed to setStorageError, a start is refused before it tries
// to save.
TEST(Persist, StorageErrorBlocksEveryChange) {
  Fixture f;
  f.store->failLoad(7);
  auto s = restoreProfiles(f.manager);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, storeErrorMessage(7));
  f.manager.setStorageError(s.error().message);
  auto start = f.manager.startConfigured("http://localhost:3000", "", {});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "Unlock the keyring and restart before changing saved tunnels");
  EXPECT_EQ(f.store->saveAttempts(), 0);
}

// A name needs at least two labels, none of them empty, in lower case and not starting with a
// hyphen. The last case has a label of 64 characters, one more than the 63 that DNS allows.
TEST(Hostname, Rules) {
  EXPECT_TRUE(validHostname("app.example.com"));
  EXPECT_FALSE(validHostname("localhost"));
  EXPECT_FALSE(validHostname("a..b"));
  EXPECT_FALSE(validHostname(".a.b"));
  EXPECT_FALSE(validHostname("-a.b"));
  EXPECT_FALSE(validHostname("A.b"));
  EXPECT_FALSE(validHostname(std::string(64, 'a') + ".com"));
}

}  // namespace
}  // namespace wl::tunnels
