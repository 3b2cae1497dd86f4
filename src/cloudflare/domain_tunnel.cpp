/*
 * Creates, configures and deletes the named tunnels and DNS records that lead a hostname to a
 * gateway. Each operation builds a path and perhaps a JSON body, passes them to the Client it is
 * given, and decodes what it needs from the "result". The functions keep no state, so the caller
 * must carry the identifiers from one step to the next: the ID from createNamedTunnel goes into
 * configureIngress, connectorToken and createRoute. The two deletions use request instead of call,
 * because they must see a 404.
 */
#include "cloudflare/domain_tunnel.hpp"

#include <nlohmann/json.hpp>

#include "cloudflare/decode.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace wl::cloudflare {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Removes at most one dot and returns a view into the argument, which must outlive it.
std::string_view withoutTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::string tunnelPath(const std::string& accountID, const std::string& namedTunnelID) {
  return "/accounts/" + accountID + "/cfd_tunnel/" + namedTunnelID;
}

// Sends a creating request and returns the "id" of what was made. A missing or null "id" gives an
// empty string and no error, so callers must check for it.
Result<std::string> resultID(const Client& client, const std::string& method, const std::string& path,
                             const ordered_json& body) {
  json result;
  if (auto s = client.call(method, path, &body, &result); !s) return s.takeError();
  try {
    return textField(asObject(result), "id");
  } catch (const Unexpected&) {
    return fail(kUnexpected);
  }
}

}  // namespace

std::string cnameTarget(const std::string& namedTunnelID) { return namedTunnelID + "." + settings().tunnelCnameDomain; }

// Only the record's side loses its trailing dot: a hostname passed as "app.example.com." would
// match no record named "app.example.com".
bool ownsRecord(const std::string& hostname, const std::string& namedTunnelID, const DnsRecord& record) {
  return record.type == "CNAME" && iequals(withoutTrailingDot(record.name), hostname) &&
         iequals(withoutTrailingDot(record.content), cnameTarget(namedTunnelID));
}

Result<std::vector<DnsRecord>> records(const Client& client, const std::string& zoneID, const std::string& hostname) {
  json result;
  // The hostname is escaped so that no character in it can end the parameter or start another:
  // "*.example.com" is sent as "%2A.example.com".
  if (auto s = client.call("GET", "/zones/" + zoneID + "/dns_records?name=" + queryEscape(hostname), nullptr, &result); !s)
    return s.takeError();
  std::vector<DnsRecord> out;
  try {
    // A null list gives no records, while one entry of the wrong type fails the whole call.
    for (const auto& entry : asArray(result)) {
      const json& r = asObject(entry);
      out.push_back(DnsRecord{textField(r, "id"), textField(r, "type"), textField(r, "name"), textField(r, "content"),
                              boolField(r, "proxied")});
    }
  } catch (const Unexpected&) {
    return fail(kUnexpected);
  }
  return out;
}

Result<std::string> createNamedTunnel(const Client& client, const std::string& accountID, const std::string& localID) {
  // This config_src keeps the tunnel's configuration at Cloudflare, where configureIngress sets
  // it.
  ordered_json body = {{"name", "Wayloft-" + localID}, {"config_src", "cloudflare"}};
  return resultID(client, "POST", "/accounts/" + accountID + "/cfd_tunnel", body);
}

Status deleteNamedTunnel(const Client& client, const std::string& accountID, const std::string& namedTunnelID,
                         bool missingIsDone) {
  auto e = client.request("DELETE", tunnelPath(accountID, namedTunnelID), nullptr, nullptr);
  // Without missingIsDone a 404 is returned as an error like any other refusal.
  if (!e || (missingIsDone && e->notFound())) return {};
  return std::move(e->error);
}

Status configureIngress(const Client& client, const std::string& accountID, const std::string& namedTunnelID,
                        const std::string& hostname, const std::string& gatewayAddress) {
  // Ingress rules are tried in order and the last must match everything, so the rule without a
  // hostname has to stay at the end. Placed first, it would answer 404 for the hostname as well.
  ordered_json rules = ordered_json::array();
  rules.push_back(ordered_json{{"hostname", hostname}, {"service", "http://" + gatewayAddress}});
  rules.push_back(ordered_json{{"service", "http_status:404"}});
  ordered_json body = {{"config", {{"ingress", rules}}}};
  return client.call("PUT", tunnelPath(accountID, namedTunnelID) + "/configurations", &body, nullptr);
}

Result<std::string> connectorToken(const Client& client, const std::string& accountID, const std::string& namedTunnelID) {
  json result;
  if (auto s = client.call("GET", tunnelPath(accountID, namedTunnelID) + "/token", nullptr, &result); !s)
    return s.takeError();
  std::string token;
  try {
    // Here the "result" is the token itself, not an object. A null reads as empty text and is
    // refused below.
    token = asText(result);
  } catch (const Unexpected&) {
    return fail(kUnexpected);
  }
  if (token.empty()) return fail("Cloudflare returned an empty connector token");
  return token;
}

Result<std::string> createRoute(const Client& client, const std::string& zoneID, const std::string& hostname,
                                const std::string& namedTunnelID) {
  // The content comes from cnameTarget, the same function ownsRecord compares with, so the two
  // agree as long as the tunnel CNAME domain setting is unchanged.
  ordered_json body = {{"type", "CNAME"}, {"name", hostname}, {"content", cnameTarget(namedTunnelID)},
                       {"proxied", true}, {"ttl", 1}};
  return resultID(client, "POST", "/zones/" + zoneID + "/dns_records", body);
}

Status deleteRecord(const Client& client, const std::string& zoneID, const std::string& recordID) {
  auto e = client.request("DELETE", "/zones/" + zoneID + "/dns_records/" + recordID, nullptr, nullptr);
  // A record that is already gone counts as deleted, so a caller can repeat the deletion after a
  // partial failure.
  if (!e || e->notFound()) return {};
  return std::move(e->error);
}

}  // namespace wl::cloudflare
