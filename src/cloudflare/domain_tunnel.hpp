// The Cloudflare side of a domain tunnel: the named tunnel, its ingress, its connector token and
// the CNAME record that leads its hostname to it. Identifiers are returned as Cloudflare sent
// them; the caller checks them before it stores them or puts them into a path.
#pragma once

#include <string>
#include <vector>

#include "cloudflare/cloudflare.hpp"
#include "core/result.hpp"

namespace wl::cloudflare {

// A DNS record as Cloudflare lists it.
struct DnsRecord {
  std::string id;
  std::string type;
  std::string name;
  std::string content;
  bool proxied = false;
};

// True when the record is the named tunnel's own route: a CNAME whose name is the hostname and
// whose content is the named tunnel's ID, a dot and the tunnel CNAME domain (letter case and one
// trailing dot aside). Whether it is proxied is not part of the test.
bool ownsRecord(const std::string& hostname, const std::string& namedTunnelID, const DnsRecord& record);

// The CNAME target of a named tunnel: its ID, a dot and the tunnel CNAME domain.
std::string cnameTarget(const std::string& namedTunnelID);

// GET /zones/{zone}/dns_records?name={hostname}: the hostname's records in Cloudflare's order.
Result<std::vector<DnsRecord>> records(const Client& client, const std::string& zoneID, const std::string& hostname);

// POST /accounts/{account}/cfd_tunnel for "Wayloft-" + localID; returns the new tunnel's "id".
Result<std::string> createNamedTunnel(const Client& client, const std::string& accountID, const std::string& localID);

// DELETE /accounts/{account}/cfd_tunnel/{tunnel}; with `missingIsDone` a 404 counts as done.
Status deleteNamedTunnel(const Client& client, const std::string& accountID, const std::string& namedTunnelID,
                         bool missingIsDone);

// PUT /accounts/{account}/cfd_tunnel/{tunnel}/configurations: the hostname goes to the gateway,
// anything else gets 404 from Cloudflare.
Status configureIngress(const Client& client, const std::string& accountID, const std::string& namedTunnelID,
                        const std::string& hostname, const std::string& gatewayAddress);

// GET /accounts/{account}/cfd_tunnel/{tunnel}/token: the connector token, never empty.
Result<std::string> connectorToken(const Client& client, const std::string& accountID, const std::string& namedTunnelID);

// POST /zones/{zone}/dns_records: a proxied CNAME from the hostname to the named tunnel; returns
// the new record's "id".
Result<std::string> createRoute(const Client& client, const std::string& zoneID, const std::string& hostname,
                                const std::string& namedTunnelID);

// DELETE /zones/{zone}/dns_records/{record}; a 404 counts as done.
Status deleteRecord(const Client& client, const std::string& zoneID, const std::string& recordID);

}  // namespace wl::cloudflare
