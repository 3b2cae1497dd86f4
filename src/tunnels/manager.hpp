// The Manager: the single registry of tunnels, the linked Cloudflare account and the saved-tunnel
// storage. Its lock (the manager lock) guards all of it and every mutable field of every Tunnel.
// Lock order: cloudOps, then the manager lock, then a gateway's, room's or library's own lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cloudflare/cloudflare.hpp"
#include "core/result.hpp"
#include "sharing/shared_file.hpp"
#include "tunnels/auth.hpp"
#include "tunnels/tunnel.hpp"

namespace boost::asio {
class io_context;
}

namespace wl::tunnels {

class ProfileStorage;
class ConnectorRun;

struct CloudAccount {
  std::string id;
  std::string name;
  std::string token;  // the API token; never sent to the dashboard or logged
};

// What a new domain tunnel publishes besides its hostname: the authentication settings given at
// creation (a file share or a session configuration join them with those kinds of tunnel).
struct DomainSources {
  AuthConfig auth;
  std::shared_ptr<const sessions::ScreenConfig> screen;  // a session tunnel's settings
  std::shared_ptr<sharing::FileShare> share;  // a file share or video collection
};

// How a new share is published: the mode ("", "quick" or "domain") and, for a domain, where.
struct ShareCreation {
  std::string mode;
  std::string zoneID;
  std::string subdomain;
  AuthConfig auth;
};

class Manager {
 public:
  explicit Manager(boost::asio::io_context& io);
  // Stops every tunnel and joins the threads of every run, so none outlives the Manager.
  ~Manager();

  // The control server's port: a target on it is refused, so the dashboard is never published.
  void setControlPort(int port);

  // Replaces the connector search (tests); empty restores findBinary.
  void setConnectorBinary(std::function<std::string()> f);
  std::string connectorPath() const;

  // Saved tunnels: storage absent means nothing is saved.
  void setStorage(std::shared_ptr<ProfileStorage> storage);

  // --- registry operations (each takes the manager lock) ---
  Status startConfigured(const std::string& rawURL, const std::string& name, const AuthConfig& auth);
  void stop(const std::string& id);
  void stopExact(const std::shared_ptr<Tunnel>& tunnel);
  void stopAll();
  Status remove(const std::string& id);
  Status updateAuth(const std::string& id, bool enabled, const std::string& username, const std::string& password);
  Status restart(const std::string& id);

  // --- file shares ---
  // Inspects the paths and keeps them as a draft (at most 8 drafts, each for 30 minutes); no
  // paths: no draft and no error.
  Result<std::optional<sharing::FileDraft>> stageMedia(const std::vector<std::string>& paths, bool video);
  // Publishes the chosen files of a draft as a new share and starts its tunnel.
  Status createMediaShareWithAuth(const std::string& draftID, const std::vector<std::string>& fileIDs,
                                  const std::string& title, bool video, const ShareCreation& creation);

  // --- Cloudflare account and domain tunnels ---
  // Links the account (or replaces the linked one) after probing the token's permissions.
  // Takes cloudOps, then the manager lock, for the whole operation, network calls included.
  Status linkAccount(const std::string& accountID, const std::string& token);
  Status unlinkAccount();
  // The active zones of the linked account; the manager lock is held only to copy the account.
  Result<std::vector<cloudflare::Zone>> accountZones();
  // Creates a screen session (mode "" or "quick", or "domain") and starts it.
  Status createScreen(const std::string& name, const std::string& mode, const std::string& zoneID,
                      const std::string& subdomain, const sessions::ScreenConfig& config, const AuthConfig& auth);
  // The session room of the tunnel with this id (closed or not); null when it has none.
  std::shared_ptr<sessions::ScreenRoom> screenRoom(const std::string& id);
  // Creates a domain tunnel for a local web application and starts it.
  Status startDomainWithAuth(const std::string& rawTarget, const std::string& name, const std::string& zoneID,
                             const std::string& subdomain, const AuthConfig& auth);
  // Another API endpoint or HTTP transport (tests); empty or null means the defaults.
  void setCloudBase(std::string base);
  void setCloudHTTP(std::shared_ptr<cloudflare::Transport> http);

  // The state answer's account and tunnels, refreshed from the live gateways; the caller adds
  // the connector requirement (computed before the lock).
  void writeState(nlohmann::ordered_json& out);

  // Shutdown: from now on every start fails with "Application is closing".
  void setClosing();
  // The completion signal of every tunnel in the list, in list order.
  std::vector<std::shared_ptr<DoneSignal>> doneSignals();
  // The connectors running now (a forced exit kills them rather than leaving them behind).
  std::vector<std::shared_ptr<Process>> connectorProcesses();

  // Test and restore access.
  std::vector<std::shared_ptr<Tunnel>> tunnelsSnapshot();
  // The names of the tunnels that are starting, running or reconnecting, in list order.
  std::vector<std::string> runningNames();
  std::string storageError();
  void setStorageError(std::string text);

 private:
  // Reads the saved document straight into the registry and the account.
  friend Status restoreProfiles(Manager&);
  // Tests reach the internals through this accessor only (tests/tunnels/manager_access.hpp).
  friend struct ManagerTestAccess;

  // Creates the named tunnel and the saved, stopped Tunnel; returns the new tunnel's id. The
  // caller holds cloudOps; the manager lock is taken here and held across the network calls.
  Result<std::string> prepareDomainSources(const std::string& rawTarget, const std::string& name,
                                           const std::string& zoneID, const std::string& subdomain,
                                           const DomainSources& sources);
  // --- called with the manager lock held ---
  Status persistLocked() { return persistWithAuthLocked("", nullptr); }
  Status persistWithAuthLocked(const std::string& id, const AuthConfig* replacement);
  void stopTunnelLocked(const std::shared_ptr<Tunnel>& t);
  std::shared_ptr<Tunnel> findLocked(const std::string& id) const;
  // A Cloudflare client for the account, with the overrides when set.
  cloudflare::Client clientForLocked(const CloudAccount& account) const;
  // Makes sure that the tunnel's hostname has exactly its own proxied CNAME record, and saves
  // its ID as the tunnel's DNS record (also on the registered entry of the same id).
  Status ensureRouteLocked(Tunnel& t, const cloudflare::Client& client);
  // Deletes the tunnel's DNS record and named tunnel in Cloudflare; a missing one counts as done.
  Status deleteRemoteLocked(const Tunnel& t);

  // The start sequence shared by every kind of tunnel.
  Status startWithSources(const std::string& rawURL, const std::string& name, const std::string& existingID,
                          std::shared_ptr<const sessions::ScreenConfig> screen, const AuthConfig& auth,
                          std::shared_ptr<sharing::FileShare> share = nullptr);
  // The running-tunnel limits of a start: one tunnel per local application, at most 8 at once.
  Status checkRunningLocked(const std::string& target, bool localApp) const;
  // A valid local URL that is not the control server's own address.
  Result<std::string> checkedTarget(const std::string& rawURL) const;
  void readLogs(std::shared_ptr<Tunnel> t, std::vector<std::string> secrets, ConnectorRun& run);
  // Polls readiness and metrics, and after a stop request kills a connector that outlives it.
  void monitor(std::shared_ptr<Tunnel> t, std::shared_ptr<Process> cmd, std::string metricsAddress, ConnectorRun& run);
  // Joins the runs whose threads have returned.
  void reapRuns();

  boost::asio::io_context& io_;
  mutable std::mutex mu_;  // the manager lock
  std::mutex cloudOps_;
  std::shared_ptr<CloudAccount> account_;
  std::string cloudBase_;
  std::shared_ptr<cloudflare::Transport> cloudHTTP_;
  std::function<std::string()> connectorBinary_;
  std::vector<std::shared_ptr<Tunnel>> tunnels_;
  std::string binary_;
  bool closing_ = false;
  std::shared_ptr<ProfileStorage> storage_;
  std::string storageError_;
  std::map<std::string, sharing::FileDraft> fileDrafts_;  // staged selections by draft id
  std::atomic<int> controlPort_{0};
  // The threads of every run not yet joined. runsMu_ is a leaf: taken alone or inside the manager
  // lock, and never held while joining.
  std::mutex runsMu_;
  std::vector<std::shared_ptr<ConnectorRun>> runs_;
};

}  // namespace wl::tunnels
