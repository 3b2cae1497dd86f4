// The linked Cloudflare account and the Cloudflare side of domain tunnels, as registry operations:
// the checks and the saved state live here, the requests themselves in the cloudflare library.
// Lock order: cloudOps, then the manager lock; the manager lock is held across the network calls
// of a link, a creation, a start's route and a removal, so each is one step for the registry.
#include <nlohmann/json.hpp>

#include "cloudflare/domain_tunnel.hpp"
#include "core/platform.hpp"
#include "core/random.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "tunnels/connector.hpp"
#include "tunnels/gateway.hpp"
#include "tunnels/manager.hpp"
#include "tunnels/persistence.hpp"

namespace wl::tunnels {

namespace {

constexpr std::size_t kMinTokenBytes = 10;
constexpr std::size_t kMaxTokenBytes = 4096;

bool validAccountInput(const std::string& id, const std::string& token) {
  return matchesCloudID(id) && token.size() >= kMinTokenBytes && token.size() <= kMaxTokenBytes &&
         token.find_first_of("\r\n") == std::string::npos;
}

// The first `n` code points of UTF-8 text.
std::string firstCodePoints(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

void Manager::setCloudBase(std::string base) {
  std::lock_guard lock(mu_);
  cloudBase_ = std::move(base);
}

void Manager::setCloudHTTP(std::shared_ptr<cloudflare::Transport> http) {
  std::lock_guard lock(mu_);
  cloudHTTP_ = std::move(http);
}

cloudflare::Client Manager::clientForLocked(const CloudAccount& account) const {
  return cloudflare::Client(account.token, cloudBase_.empty() ? settings().cloudflareApiBase : cloudBase_, cloudHTTP_);
}

Status Manager::linkAccount(const std::string& rawID, const std::string& rawToken) {
  std::string id = trim(rawID), token = trim(rawToken);
  if (!validAccountInput(id, token)) return fail("Enter a valid account ID and API token");

  std::lock_guard ops(cloudOps_);
  std::lock_guard lock(mu_);
  if (!storage_) return fail("Secure storage is unavailable. Use " + std::string(platform::kDesktopApp));
  if (closing_) return fail("Application is closing");
  for (const auto& t : tunnels_)
    if (t->remote && t->remote->accountId != id)
      return fail("Remove this account's domain tunnels before switching accounts");

  auto next = std::make_shared<CloudAccount>(CloudAccount{id, "", token});
  auto client = clientForLocked(*next);
  // The three probes exercise the read side of the permissions the dashboard asks for.
  auto info = client.account(id);
  if (!info) return info.takeError();
  if (info->id != id) return fail("Cloudflare returned a different account");
  next->name = info->name;
  if (auto zones = client.zones(id); !zones) return zones.takeError();
  if (auto s = client.probeTunnels(id); !s) return s;

  auto previous = std::move(account_);
  account_ = std::move(next);
  if (auto s = persistLocked(); !s) {
    account_ = std::move(previous);
    return s;
  }
  return {};
}

Status Manager::unlinkAccount() {
  std::lock_guard ops(cloudOps_);
  std::lock_guard lock(mu_);
  for (const auto& t : tunnels_)
    if (t->remote) return fail("Remove your domain tunnels before disconnecting the account");
  auto previous = std::move(account_);
  account_.reset();
  if (auto s = persistLocked(); !s) {
    account_ = std::move(previous);
    return s;
  }
  return {};
}

Result<std::vector<cloudflare::Zone>> Manager::accountZones() {
  std::shared_ptr<CloudAccount> account;
  std::optional<cloudflare::Client> client;
  {
    std::lock_guard lock(mu_);
    account = account_;
    if (account) client.emplace(clientForLocked(*account));
  }
  if (!account) return fail("Link a Cloudflare account first");
  return client->zones(account->id);
}

Result<std::string> Manager::prepareDomainSources(const std::string& rawTarget, const std::string& rawName,
                                                  const std::string& zoneID, const std::string& rawSubdomain,
                                                  const DomainSources& sources) {
  auto target = checkedTarget(rawTarget);
  if (!target) return target.takeError();
  std::string name = trim(rawName);
  std::string subdomain = asciiLower(trim(rawSubdomain));
  if (codePointCount(name) > kMaxNameLength) return fail("Tunnel name must be 80 characters or fewer");
  if (!matchesCloudID(zoneID) || !matchesHostLabel(subdomain))
    return fail("Choose a domain and enter a subdomain such as app (letters, numbers or hyphens)");

  std::lock_guard lock(mu_);
  if (closing_) return fail("Application is closing");
  if (!storage_ || !storageError_.empty()) return fail("Unlock " + std::string(platform::kSecretStore) + " and restart before creating a domain tunnel");
  if (!account_) return fail("Link a Cloudflare account first");
  std::string binary = connectorBinary_ ? connectorBinary_() : findBinary();
  if (binary.empty()) return fail("Install the Cloudflare connector first");
  if (auto limits = checkRunningLocked(*target, !sources.screen && !sources.share); !limits) return limits.takeError();

  const CloudAccount account = *account_;
  auto client = clientForLocked(account);
  auto zone = client.zone(zoneID);
  if (!zone) return zone.takeError();
  if (zone->id != zoneID || zone->accountId != account.id || zone->status != "active" || !validHostname(zone->name))
    return fail("Choose an active domain in the linked account");
  std::string hostname = subdomain + "." + zone->name;
  if (!validHostname(hostname)) return fail("Invalid hostname");
  for (const auto& t : tunnels_)
    if (t->remote && t->remote->hostname == hostname) return fail("A tunnel for this hostname is already saved");
  // Any record at all, even a CNAME to a tunnel: the hostname may be someone's, and nothing in
  // Cloudflare has been changed up to here.
  auto existing = cloudflare::records(client, zoneID, hostname);
  if (!existing) return existing.takeError();
  if (!existing->empty()) return fail("This hostname already has a DNS record. Choose another subdomain");

  auto id = randomID(8);
  if (!id) return id.takeError();
  auto created = cloudflare::createNamedTunnel(client, account.id, *id);
  if (!created) return created.takeError();
  // Left in place: what Cloudflare made under that answer is not ours to guess at.
  if (!matchesTunnelID(*created))
    return fail("Cloudflare returned an invalid tunnel ID. Check Networking > Tunnels in Cloudflare");

  auto t = std::make_shared<Tunnel>();
  t->id = *id;
  // A hostname may be longer than a saved name may be; the restore would refuse the document.
  t->name = name.empty() ? firstCodePoints(hostname, kMaxNameLength) : name;
  t->target = *target;
  t->share = sources.share;
  // A session's public URL carries its room's prefix, which only a start makes.
  if (!sources.screen) t->url = t->publicURL("https://" + hostname);
  t->status = status::kStopped;
  t->screen = sources.screen;
  t->remote = RemoteTunnel{*created, account.id, zoneID, hostname, ""};
  t->auth = sources.auth.view;
  t->gateway = Gateway::detached(sources.auth);
  t->done->set();
  tunnels_.push_back(t);
  if (auto saved = persistLocked(); !saved) {
    tunnels_.pop_back();
    if (!cloudflare::deleteNamedTunnel(client, account.id, *created, false))
      return fail("Could not save tunnel; cleanup also failed. Remove Wayloft-" + *id + " in Cloudflare before retrying");
    return saved.takeError();
  }
  return *id;
}

Status Manager::startDomainWithAuth(const std::string& rawTarget, const std::string& name, const std::string& zoneID,
                                    const std::string& subdomain, const AuthConfig& auth) {
  // Held through the first start, so two creations never interleave.
  std::lock_guard ops(cloudOps_);
  auto id = prepareDomainSources(rawTarget, name, zoneID, subdomain, DomainSources{auth});
  if (!id) return id.takeError();
  if (auto s = restart(*id); !s)
    return fail("Domain tunnel saved but not started: " + s.error().message +
                ". Fix the issue, then use Start or Remove on its tile");
  return {};
}

Status Manager::ensureRouteLocked(Tunnel& t, const cloudflare::Client& client) {
  const RemoteTunnel remote = *t.remote;
  auto list = cloudflare::records(client, remote.zoneId, remote.hostname);
  if (!list) return list.takeError();
  for (const auto& r : *list)
    if (!cloudflare::ownsRecord(remote.hostname, remote.id, r) || !r.proxied)
      return fail("This hostname has an existing DNS record. Choose another hostname; no record was changed");
  if (list->size() >= 2) return fail("Multiple DNS records exist for this hostname");

  std::string dnsID;
  if (list->empty()) {
    auto created = cloudflare::createRoute(client, remote.zoneId, remote.hostname, remote.id);
    if (!created) return created.takeError();
    dnsID = *created;
  } else {
    dnsID = list->front().id;
  }
  if (!matchesCloudID(dnsID)) return fail("Cloudflare returned an invalid DNS record ID");

  // A start builds a new Tunnel before it replaces the registered one, and the document is written
  // from the registry: both carry the record.
  auto listed = findLocked(t.id);
  if (listed.get() == &t || (listed && !listed->remote)) listed.reset();
  std::string previous = t.remote->dnsId;
  std::string previousListed = listed ? listed->remote->dnsId : "";
  t.remote->dnsId = dnsID;
  if (listed) listed->remote->dnsId = dnsID;
  if (auto s = persistLocked(); !s) {
    // A record created above stays in Cloudflare and is adopted at the next start.
    t.remote->dnsId = previous;
    if (listed) listed->remote->dnsId = previousListed;
    return s;
  }
  return {};
}

Status Manager::deleteRemoteLocked(const Tunnel& t) {
  const RemoteTunnel& remote = *t.remote;
  if (!account_ || account_->id != remote.accountId)
    return fail("Reconnect this tunnel's Cloudflare account to remove it");
  auto client = clientForLocked(*account_);
  auto list = cloudflare::records(client, remote.zoneId, remote.hostname);
  if (!list) return list.takeError();
  // Only the tunnel's own route: the recorded one, or any matching one when none was recorded.
  for (const auto& r : *list) {
    if (!cloudflare::ownsRecord(remote.hostname, remote.id, r)) continue;
    if (!remote.dnsId.empty() && r.id != remote.dnsId) continue;
    if (!matchesCloudID(r.id)) return fail("Cloudflare returned an invalid DNS record ID");
    if (auto s = cloudflare::deleteRecord(client, remote.zoneId, r.id); !s) return s;
  }
  return cloudflare::deleteNamedTunnel(client, remote.accountId, remote.id, true);
}

}  // namespace wl::tunnels
