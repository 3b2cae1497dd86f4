// The Cloudflare API client against the fake API: headers, the envelope rules and every message,
// the zone walk, and the endpoints of a domain tunnel with their exact bodies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cloudflare/cloudflare.hpp"
#include "cloudflare/domain_tunnel.hpp"
#include "cloudflare/fake_cloudflare.hpp"

namespace wl::cloudflare {
namespace {

using nlohmann::json;
using test::FakeCloudflare;
using test::kAccountID;
using test::kAPIToken;
using test::kZoneID;

// A well-formed tunnel id that the fake does not hold, so deleting it exercises the not-found
// path; the ownership cases use it as the expected tunnel.
const std::string kUUID = "01234567-89ab-cdef-0123-456789abcdef";

// GoogleTest builds a new fixture for each test, so request counts start from zero. api must stay
// declared before client, whose initializer reads api.base().
struct ClientTest : ::testing::Test {
  FakeCloudflare api;
  Client client{kAPIToken, api.base(), nullptr};
  void SetUp() override { api.seed(); }
};

// Five client calls must produce exactly five requests, in call order, which is what lets the
// checks below address them by index.
TEST_F(ClientTest, SendsTheTokenAndJSONTypeOnEveryRequestAndNoBodyWithoutOne) {
  ASSERT_TRUE(client.account(kAccountID));
  ASSERT_TRUE(client.probeTunnels(kAccountID));
  auto created = createNamedTunnel(client, kAccountID, "00112233445566ff");
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_TRUE(configureIngress(client, kAccountID, *created, "app.example.com", "127.0.0.1:4000"));
  ASSERT_TRUE(deleteNamedTunnel(client, kAccountID, *created, false));
  auto reqs = api.requests();
  // Fatal on purpose: the indexing below would run past the end if a request were missing.
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["authorization"], "Bearer " + kAPIToken);
    EXPECT_EQ(r["contentType"], "application/json");
    // Requests without a body still carry the JSON content type, but their recorded body must be
    // empty.
    if (r["method"] == "GET" || r["method"] == "DELETE") {
      EXPECT_EQ(r["body"], "");
    }
  }
  EXPECT_EQ(reqs[0]["path"], "/accounts/" + kAccountID);
  EXPECT_EQ(reqs[1]["path"], "/accounts/" + kAccountID + "/cfd_tunnel");
  // The probe only needs to learn whether tunnels can be listed, so it asks for a single entry.
  EXPECT_EQ(reqs[1]["query"], "is_deleted=false&per_page=1");
  EXPECT_EQ(reqs[4]["method"], "DELETE");
}

// This token was never registered with the fake, and the caller gets the same sentence as for the
// 401 and 403 cases below.
TEST_F(ClientTest, WrongTokenIsDenied) {
  Client stranger("some-other-token", api.base(), nullptr);
  auto s = stranger.account(kAccountID);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Cloudflare denied access. Check the token permissions and selected account/domains");
}

// Success needs a 2xx status, a readable envelope with success true and a result of the expected
// shape. The table breaks these one at a time and pins the message that each failure gives.
TEST_F(ClientTest, EnvelopeRulesAndMessages) {
  const std::string failed = "Cloudflare request failed (HTTP ";
  struct Case {
    std::string name;
    json how;
    std::string message;  // empty: success
  };
  // An unreadable body wins over the status, as the oversized 503 and the 400 with a text code
  // show. With a readable body, 401, 403, 404 and 429 have fixed sentences that ignore the error
  // code, and other failures quote the status and the first code, or 0 when there is none. A 302
  // fails even if its body claims success. Text after a complete JSON value is ignored, but a
  // value that is cut off is refused.
  const std::vector<Case> cases = {
      {"200 with success false", {{"status", 200}, {"code", 1234}}, failed + "200, code 1234). Check your account in Cloudflare"},
      {"200 with success false, no errors", {{"status", 200}}, failed + "200, code 0). Check your account in Cloudflare"},
      {"first error code only", {{"status", 200}, {"raw", R"({"success":false,"errors":[{"code":7},{"code":8}]})"}},
       failed + "200, code 7). Check your account in Cloudflare"},
      {"302 not JSON", {{"status", 302}, {"raw", "<a href=\"/elsewhere\">Found</a>"}, {"location", "/client/v4/accounts/" + kAccountID}},
       "Cloudflare returned an unreadable response (HTTP 302)"},
      {"302 JSON", {{"status", 302}, {"location", "/client/v4/accounts/" + kAccountID}}, failed + "302, code 0). Check your account in Cloudflare"},
      {"302 JSON claiming success", {{"status", 302}, {"result", {{"id", kAccountID}}}},
       failed + "302, code 0). Check your account in Cloudflare"},
      {"401", {{"status", 401}, {"code", 10000}}, "Cloudflare denied access. Check the token permissions and selected account/domains"},
      {"403", {{"status", 403}}, "Cloudflare denied access. Check the token permissions and selected account/domains"},
      {"404", {{"status", 404}, {"code", 7003}}, "Cloudflare resource not found. Refresh the account and try again"},
      {"429", {{"status", 429}}, "Cloudflare rate limit reached. Try again shortly"},
      {"500", {{"status", 500}, {"code", 10001}}, failed + "500, code 10001). Check your account in Cloudflare"},
      {"oversized 200", {{"status", 200}, {"result", {{"id", kAccountID}}}, {"oversize", true}},
       "Cloudflare returned an unreadable response (HTTP 200)"},
      {"oversized 503", {{"status", 503}, {"oversize", true}}, "Cloudflare returned an unreadable response (HTTP 503)"},
      {"not JSON", {{"status", 200}, {"raw", "<html>maintenance</html>"}}, "Cloudflare returned an unreadable response (HTTP 200)"},
      {"empty body", {{"status", 200}, {"raw", ""}}, "Cloudflare returned an unreadable response (HTTP 200)"},
      {"cut-off JSON", {{"status", 200}, {"raw", R"({"success":true,"result":)"}}, "Cloudflare returned an unreadable response (HTTP 200)"},
      {"envelope is an array", {{"status", 200}, {"raw", "[]"}}, "Cloudflare returned an unreadable response (HTTP 200)"},
      {"success of the wrong type", {{"status", 200}, {"raw", R"({"success":"yes","result":{}})"}},
       "Cloudflare returned an unreadable response (HTTP 200)"},
      {"error code of the wrong type", {{"status", 400}, {"raw", R"({"success":false,"errors":[{"code":"x"}]})"}},
       "Cloudflare returned an unreadable response (HTTP 400)"},
      {"success without result", {{"status", 200}, {"raw", R"({"success":true})"}}, "Cloudflare returned an unexpected response"},
      {"result of the wrong shape", {{"status", 200}, {"result", "an account"}}, "Cloudflare returned an unexpected response"},
      {"member of the wrong type", {{"status", 200}, {"result", {{"id", 5}}}}, "Cloudflare returned an unexpected response"},
      {"only the first JSON value is read", {{"status", 200}, {"raw", R"({"success":true,"result":{"id":"x"}} trailing text)"}}, ""},
      {"201 is a success", {{"status", 201}, {"result", {{"id", kAccountID}, {"name", "n"}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because the table is const; the added path ties the prepared answer to the account
    // request made below.
    json how = c.how;
    how["path"] = "/accounts/" + kAccountID;
    api.fail(how);
    // Requests accumulate across the cases, so each case compares with the count just before its
    // own call.
    std::size_t before = api.requestCount();
    auto res = client.account(kAccountID);
    // One request each: a redirect is never followed.
    EXPECT_EQ(api.requestCount(), before + 1);
    if (c.message.empty()) {
      EXPECT_TRUE(res) << res.error().message;
    } else {
      // A fatal assertion leaves the whole test, so the cases after the first unexpected success
      // are not run; a wrong message alone lets the loop go on.
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message, c.message);
    }
  }
}

// Removing something already gone counts as done where the caller allows it. deleteRecord always
// allows it, while deleteNamedTunnel does so only when its last argument is true.
TEST_F(ClientTest, NotFoundIsRecognisedWhereAMissingResourceIsTolerated) {
  EXPECT_TRUE(deleteRecord(client, kZoneID, std::string(32, 'b')));
  EXPECT_TRUE(deleteNamedTunnel(client, kAccountID, kUUID, true));
  auto strict = deleteNamedTunnel(client, kAccountID, kUUID, false);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "Cloudflare resource not found. Refresh the account and try again");
  // Tolerance covers not-found alone: a server error during the same kind of delete must still
  // reach the caller.
  api.fail({{"method", "DELETE"}, {"status", 500}, {"code", 1}});
  auto other = deleteRecord(client, kZoneID, std::string(32, 'b'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Cloudflare request failed (HTTP 500, code 1). Check your account in Cloudflare");
}

// Two failures are kept apart: a request that was sent but got no answer, and one that could not
// be built at all. Their messages differ because only the first is worth retrying.
TEST(CloudTransport, NoAnswerAndUnbuildableRequests) {
  // A port that was just free: nothing listens there.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back before the acceptor closes.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  std::string closed = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/client/v4";
  // It must be closed before the call; an open acceptor would accept the connection and leave the
  // client waiting.
  a.close();
  auto s = Client(kAPIToken, closed, nullptr).account(kAccountID);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Could not reach Cloudflare. Check your connection and try again");

  // A space in the host, a missing scheme and an unclosed IPv6 bracket: each must be reported as
  // an invalid request, not as a connection problem.
  for (std::string base : {"http://exa mple.com/client/v4", "not a url", "http://[::1/client/v4"}) {
    SCOPED_TRACE(base);
    auto bad = Client(kAPIToken, base, nullptr).account(kAccountID);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Invalid Cloudflare request");
  }
  // A line break in the token would start a header of its own.
  auto injected = Client("token\r\nX-Evil: 1", "http://127.0.0.1:1", nullptr).account(kAccountID);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message, "Invalid Cloudflare request");
  // A space inside the method would split the request line into the wrong parts, so the method is
  // checked as well as the URL and the token.
  auto method = Client(kAPIToken, "http://127.0.0.1:1", nullptr).call("G T", "/", nullptr, nullptr);
  ASSERT_FALSE(method);
  EXPECT_EQ(method.error().message, "Invalid Cloudflare request");
}

// The prepared answer is a success, so only the client's own time limit can make this call fail.
TEST(CloudTransport, TimeOutIsNoAnswer) {
  FakeCloudflare api;
  api.seed();
  api.fail({{"delayMs", 3000}, {"status", 200}, {"result", {{"id", kAccountID}}}});
  auto start = std::chrono::steady_clock::now();
  auto s = Client(kAPIToken, api.base(), curlTransport(std::chrono::milliseconds(300))).account(kAccountID);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Could not reach Cloudflare. Check your connection and try again");
  // The limit is 300 ms and the answer comes after 3000 ms. A bound of 2 s leaves room for a slow
  // machine, yet is still too short for a client that waited for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The client must filter by account and status itself instead of trusting the query to do it.
TEST_F(ClientTest, ZonesKeepOnlyActiveZonesOfTheAccountAndWalkFullPages) {
  // Listed although the query asks otherwise: another account's zone and a pending one.
  api.addZone({{"id", std::string(32, 'c')}, {"name", "theirs.com"}, {"accountId", test::kOtherAccountID}, {"listAlways", true}});
  api.addZone({{"id", std::string(32, 'd')}, {"name", "pending.com"}, {"status", "pending"}, {"accountId", kAccountID},
               {"listAlways", true}});
  auto zones = client.zones(kAccountID);
  ASSERT_TRUE(zones) << zones.error().message;
  // Three zones are listed and one survives: the seeded example.com, which is active and belongs
  // to this account.
  ASSERT_EQ(zones->size(), 1u);
  EXPECT_EQ((*zones)[0].id, kZoneID);
  EXPECT_EQ((*zones)[0].name, "example.com");
  EXPECT_EQ((*zones)[0].accountId, kAccountID);
  // ordered_json keeps insertion order, so the exact string also pins the key order. The flat
  // accountId member is written as a nested account object.
  nlohmann::ordered_json j = (*zones)[0];
  EXPECT_EQ(j.dump(), R"({"id":")" + kZoneID + R"(","name":"example.com","status":"active","account":{"id":")" + kAccountID + "\"}}");
  auto reqs = api.requests();
  // Three listed zones are fewer than the 50 of a full page, so the walk ends without asking for
  // another.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/zones");
  EXPECT_EQ(reqs[0]["query"], "account.id=" + kAccountID + "&status=active&per_page=50&page=1");
}

// A full page cannot show whether it is the last, so exactly 50 zones cost a second request that
// brings nothing new.
TEST(Zones, ExactlyFiftyAskForASecondPage) {
  FakeCloudflare api;
  api.addAccount(kAccountID, "A", kAPIToken);
  // seed() is not called here, so the zones added by this line are the only ones and the counts
  // below are exact.
  api.admin("zones", {{"accountId", kAccountID}, {"count", 50}});
  Client client(kAPIToken, api.base(), nullptr);
  auto zones = client.zones(kAccountID);
  ASSERT_TRUE(zones) << zones.error().message;
  EXPECT_EQ(zones->size(), 50u);
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1]["query"].get<std::string>().ends_with("&page=2"));

  // These come on top of the first 50: 50 + 71 = 121, walked as pages of 50, 50 and 21. The last
  // name proves that the short final page was kept.
  api.admin("zones", {{"accountId", kAccountID}, {"count", 71}});
  zones = client.zones(kAccountID);
  ASSERT_TRUE(zones);
  EXPECT_EQ(zones->size(), 121u);
  EXPECT_EQ(zones->back().name, "zone121.test");

  // An error on a later page ends the walk with that error.
  api.fail({{"path", "/zones"}, {"after", 1}, {"status", 429}});
  EXPECT_EQ(client.zones(kAccountID).error().message, "Cloudflare rate limit reached. Try again shortly");
}

// 50 * 1000 zones fill a thousand pages exactly. The walk stops with an error after the thousandth
// full page and never sends request 1001, so a token with a huge scope can't keep it going without
// end.
TEST(Zones, AThousandFullPagesAreTooMany) {
  FakeCloudflare api;
  api.addAccount(kAccountID, "A", kAPIToken);
  api.admin("zones", {{"accountId", kAccountID}, {"count", 50 * 1000}});
  auto zones = Client(kAPIToken, api.base(), nullptr).zones(kAccountID);
  ASSERT_FALSE(zones);
  EXPECT_EQ(zones.error().message, "Too many domains. Scope your token to fewer zones");
  EXPECT_EQ(api.requestCount(), 1000u);
}

// Follows the order in which a domain tunnel is set up: the id returned by the first call is
// needed by the ingress rules, the DNS record and the token request.
TEST_F(ClientTest, DomainTunnelEndpointsSendTheDocumentedBodies) {
  auto id = createNamedTunnel(client, kAccountID, "00112233445566ff");
  ASSERT_TRUE(id) << id.error().message;
  ASSERT_TRUE(configureIngress(client, kAccountID, *id, "app.example.com", "127.0.0.1:4000"));
  auto record = createRoute(client, kZoneID, "app.example.com", *id);
  ASSERT_TRUE(record) << record.error().message;
  auto token = connectorToken(client, kAccountID, *id);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_TRUE(token->starts_with("eyJ")) << *token;

  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Bodies are compared as text, so a change in key order fails here even if the JSON means the
  // same.
  EXPECT_EQ(reqs[0]["body"], R"({"name":"Wayloft-00112233445566ff","config_src":"cloudflare"})");
  EXPECT_EQ(reqs[1]["method"], "PUT");
  EXPECT_EQ(reqs[1]["path"], "/accounts/" + kAccountID + "/cfd_tunnel/" + *id + "/configurations");
  // The bare host and port gain an http scheme. The rule without a hostname has to come last,
  // because it catches whatever the rules before it did not match.
  EXPECT_EQ(reqs[1]["body"],
            R"({"config":{"ingress":[{"hostname":"app.example.com","service":"http://127.0.0.1:4000"},{"service":"http_status:404"}]}})");
  // The record points at the tunnel through its id, the same form that ownsRecord looks for.
  EXPECT_EQ(reqs[2]["body"], R"({"type":"CNAME","name":"app.example.com","content":")" + *id +
                                 R"(.cfargotunnel.com","proxied":true,"ttl":1})");
  EXPECT_EQ(reqs[3]["path"], "/accounts/" + kAccountID + "/cfd_tunnel/" + *id + "/token");

  // Reads the route back to check that createRoute returned the id of the stored record and that
  // the ownership test accepts what it wrote. reqs was copied earlier, so the query of this call
  // is taken from a new request list.
  auto listed = records(client, kZoneID, "app.example.com");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, *record);
  EXPECT_TRUE((*listed)[0].proxied);
  EXPECT_TRUE(ownsRecord("app.example.com", *id, (*listed)[0]));
  EXPECT_EQ(api.requests().back()["query"], "name=app.example.com");
}

// An empty string and a null both mean that there is no token and share one message, while an
// object in place of the string is a wrong shape and gets the general one.
TEST_F(ClientTest, EmptyOrMistypedConnectorToken) {
  for (json result : {json(""), json(nullptr)}) {
    api.fail({{"status", 200}, {"result", result}});
    auto t = connectorToken(client, kAccountID, kUUID);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "Cloudflare returned an empty connector token");
  }
  api.fail({{"status", 200}, {"result", {{"token", "eyJ"}}}});
  EXPECT_EQ(connectorToken(client, kAccountID, kUUID).error().message, "Cloudflare returned an unexpected response");
}

// Decides whether a DNS record belongs to a given tunnel. Type, name and target must all match;
// whether the record is proxied plays no part.
TEST(OwnsRecord, Cases) {
  const std::string host = "app.example.com";
  const std::string target = kUUID + ".cfargotunnel.com";
  struct Case {
    std::string name;
    DnsRecord record;
    bool owned;
  };
  // Name and target are compared without regard to letter case and with at most one trailing dot
  // removed: "App.Example.COM." becomes "app.example.com" and matches, but "app.example.com.."
  // still ends in a dot and does not. The type gets no such leniency, so "cname" is refused.
  const std::vector<Case> cases = {
      {"exact", {"r", "CNAME", host, target, true}, true},
      {"unproxied still owned", {"r", "CNAME", host, target, false}, true},
      {"letter case and trailing dots", {"r", "CNAME", "App.Example.COM.", "01234567-89AB-cdef-0123-456789ABCDEF.CFArgoTunnel.com.", true}, true},
      {"two trailing dots", {"r", "CNAME", host + "..", target, true}, false},
      {"type in lower case", {"r", "cname", host, target, true}, false},
      {"A record", {"r", "A", host, "192.0.2.1", true}, false},
      {"another tunnel", {"r", "CNAME", host, "11111111-89ab-cdef-0123-456789abcdef.cfargotunnel.com", true}, false},
      {"the local id as target", {"r", "CNAME", host, "0011223344556677.cfargotunnel.com", true}, false},
      {"another name", {"r", "CNAME", "www.example.com", target, true}, false},
      {"content under another domain", {"r", "CNAME", host, kUUID + ".example.net", true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ownsRecord(host, kUUID, c.record), c.owned);
  }
}

// Form-style escaping: a space becomes a plus sign, and separators such as & and = are
// percent-encoded so that a value can't add parameters. Characters outside ASCII are escaped byte
// by byte, so é, two bytes in UTF-8, becomes %C3%A9, while dots, tildes, underscores and hyphens
// stay as they are.
TEST(QueryEscape, Cases) {
  EXPECT_EQ(queryEscape("app.example.com"), "app.example.com");
  EXPECT_EQ(queryEscape("a b&c=d/é~_-"), "a+b%26c%3Dd%2F%C3%A9~_-");
}

}  // namespace
}  // namespace wl::cloudflare
