// The fake Cloudflare API (tests/fakes/fake_cloudflare_api) as a test drives it: one process per
// test, seeded through its admin routes, its state and the requests it received read back.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/curl.hpp"
#include "support/fake_service.hpp"
#include "support/sandbox.hpp"

namespace wl::test {

inline const std::string kAccountID = "0123456789abcdef0123456789abcdef";
inline const std::string kOtherAccountID = "fedcba9876543210fedcba9876543210";
inline const std::string kZoneID = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string kAPIToken = "api-token-0123456789";

class FakeCloudflare {
 public:
  // With `connectorDir`, accepted ingress configurations become the fake connector's knobs there.
  explicit FakeCloudflare(const std::string& connectorDir = "")
      : service_("fake_cloudflare_api", connectorDir.empty() ? std::vector<std::string>{}
                                                             : std::vector<std::string>{"--connector-dir", connectorDir}) {}

  std::string root() const { return "http://127.0.0.1:" + std::to_string(service_.port()); }
  std::string base() const { return root() + "/client/v4"; }

  nlohmann::json admin(const std::string& what, const nlohmann::json& body) const {
    http::ClientRequest req;
    req.method = "POST";
    req.url = root() + "/__admin/" + what;
    req.body = body.dump();
    auto res = http::Client().send(req);
    if (!res || res->status != 200) throw std::runtime_error("admin " + what + " failed: " + (res ? res->body : res.error().message));
    return nlohmann::json::parse(res->body);
  }

  void addAccount(const std::string& id, const std::string& name, const std::string& token) const {
    admin("account", {{"id", id}, {"name", name}, {"token", token}});
  }
  // {"id", "name", "status", "accountId", "sharedWith", "listAlways"}
  void addZone(const nlohmann::json& zone) const { admin("zone", zone); }
  // {"zoneId", "id"?, "type", "name", "content", "proxied"}; returns the record's id.
  std::string addRecord(const nlohmann::json& record) const { return admin("record", record)["id"]; }
  // Answers the next matching request as told (see the fake's description).
  void fail(const nlohmann::json& how) const { admin("fail", how); }

  // The usual scene: one account with its token and an active zone "example.com".
  void seed() const {
    addAccount(kAccountID, "Ann's account", kAPIToken);
    addZone({{"id", kZoneID}, {"name", "example.com"}, {"status", "active"}, {"accountId", kAccountID}});
  }

  nlohmann::json state() const {
    auto res = http::Client().get(root() + "/__admin/state");
    if (!res || res->status != 200) throw std::runtime_error("admin state failed");
    return nlohmann::json::parse(res->body);
  }
  nlohmann::json requests() const { return state()["requests"]; }
  std::size_t requestCount() const { return requests().size(); }
  // Requests from index `from` on that would change something in Cloudflare.
  std::vector<nlohmann::json> changesSince(std::size_t from) const {
    std::vector<nlohmann::json> out;
    auto all = requests();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i]["method"] != "GET") out.push_back(all[i]);
    return out;
  }
  nlohmann::json records() const { return state()["records"]; }
  nlohmann::json liveTunnels() const {
    nlohmann::json out = nlohmann::json::array();
    nlohmann::json all = state()["tunnels"];
    for (const auto& t : all)
      if (!t["deleted"].get<bool>()) out.push_back(t);
    return out;
  }

 private:
  FakeService service_;
};

}  // namespace wl::test
