// The start sequence of every tunnel and the connector's log reader.
#include <csignal>
#include <memory>

#include "cloudflare/domain_tunnel.hpp"
#include "core/platform.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "sessions/screen_room.hpp"
#include "sharing/file_server.hpp"
#include "tunnels/connector.hpp"
#include "tunnels/gateway.hpp"
#include "tunnels/manager.hpp"
#include "tunnels/run.hpp"

namespace wl::tunnels {

namespace {

constexpr std::size_t kMaxLogLine = 1 << 20;
// A line as shown: the dashboard polls the state, and 200 lines of a megabyte each would make
// every answer 200 MB.
constexpr std::size_t kMaxShownLine = 4096;

}  // namespace

Status Manager::checkRunningLocked(const std::string& target, bool localApp) const {
  std::size_t running = 0;
  for (const auto& t : tunnels_) {
    if (!t->running()) continue;
    ++running;
    if (localApp && t->target == target) return fail("This application already has a tunnel");
  }
  if (running >= kMaxRunning) return fail("Stop a tunnel before starting another (maximum 8)");
  return {};
}

Status Manager::startWithSources(const std::string& rawURL, const std::string& rawName, const std::string& existingID,
                                 std::shared_ptr<const sessions::ScreenConfig> screen, const AuthConfig& givenAuth,
                                 std::shared_ptr<sharing::FileShare> share) {
  std::string name = trim(rawName);
  if (codePointCount(name) > kMaxNameLength) return fail("Tunnel name must be 80 characters or fewer");
  auto target = checkedTarget(rawURL);
  if (!target) return target.takeError();

  reapRuns();
  std::lock_guard lock(mu_);
  if (closing_) return fail("Application is closing");
  if (!storageError_.empty()) return fail("Unlock " + std::string(platform::kSecretStore) + " and restart before changing saved tunnels");

  std::string binary = connectorBinary_ ? connectorBinary_() : findBinary();
  binary_ = binary;
  if (binary.empty()) return fail("Install the Cloudflare connector from System readiness, then try again");

  if (!existingID.empty()) {
    if (auto old = findLocked(existingID)) {
      screen = old->screen;
      share = old->share;
    }
  }
  // A session's or a share's target is its own server, never a local application another tunnel
  // could share.
  if (auto limits = checkRunningLocked(*target, !screen && !share); !limits) return limits.takeError();

  auto newID = randomID(8);
  if (!newID) return newID.takeError();
  std::string id = *newID;
  AuthConfig auth = givenAuth;
  std::optional<RemoteTunnel> remote;
  if (!existingID.empty()) {
    auto old = findLocked(existingID);
    if (!old) return fail("Tunnel not found");
    if (old->running()) return fail("Tunnel is already running");
    if (old->gateway) auth = old->gateway->authSnapshot();
    remote = old->remote;
    id = existingID;
  }
  if (remote && (!account_ || account_->id != remote->accountId))
    return fail("Reconnect this tunnel\xE2\x80\x99s Cloudflare account");

  auto t = std::make_shared<Tunnel>();
  t->id = id;
  t->name = name;
  t->target = *target;
  t->status = status::kConnecting;
  t->remote = remote;
  t->auth = auth.view;
  t->screen = screen;

  if (screen) {
    auto room = sessions::ScreenRoom::create(io_, name, *screen);
    if (!room) return room.takeError();
    t->screenRoom = *room;
    // Ending the session from the room stops this run only, never a later run of the same id.
    (*room)->setOnEnd([this, weak = std::weak_ptr<Tunnel>(t)] {
      if (auto run = weak.lock()) stopExact(run);
    });
    t->target = "http://" + (*room)->address();
  }
  t->share = share;

  // A share is served by its own file server, which becomes the tunnel's origin.
  if (share) {
    auto server = sharing::FileServer::start(io_, *share);
    if (!server) return server.takeError();
    t->fileServer = *server;
    t->target = "http://" + t->fileServer->address();
  }
  auto closeSources = [&] {
    if (t->screenRoom) t->screenRoom->close();
    if (t->fileServer) t->fileServer->close();
  };

  auto metrics = MetricsPort::reserve();
  if (!metrics) {
    closeSources();
    return metrics.takeError();
  }
  auto gateway = Gateway::create(io_, t->target, auth);
  if (!gateway) {
    closeSources();
    return gateway.takeError();
  }
  t->gateway = *gateway;
  auto closeGateway = [&] {
    t->gateway->close();
    closeSources();
  };

  ProcessOptions opts;
  std::string connectorToken;
  if (remote) {
    // The named tunnel's ingress points at this run's gateway, its hostname gets its CNAME, and
    // the connector runs with a token that only its environment carries.
    auto client = clientForLocked(*account_);
    auto configured = [&]() -> Status {
      if (auto s = cloudflare::configureIngress(client, account_->id, remote->id, remote->hostname, t->gateway->address()); !s)
        return s;
      if (auto s = ensureRouteLocked(*t, client); !s) return s;
      auto token = cloudflare::connectorToken(client, account_->id, remote->id);
      if (!token) return token.takeError();
      connectorToken = std::move(*token);
      return {};
    }();
    if (!configured) {
      closeGateway();
      return configured;
    }
    t->url = sessionURL("https://" + remote->hostname, *t);
    opts.args = {binary, "tunnel", "--no-autoupdate", "--metrics", metrics->address(), "run"};
    opts.environment = connectorEnvironment(connectorToken);
  } else {
    opts.args = {binary, "tunnel", "--no-autoupdate", "--metrics", metrics->address(), "--url", "http://" + t->gateway->address()};
  }
  std::vector<std::string> secrets = {connectorToken, account_ ? account_->token : ""};

  auto proc = Process::spawn(opts);
  if (!proc) {
    closeGateway();
    return proc.takeError();
  }
  t->cmd = std::shared_ptr<Process>(std::move(*proc));

  auto previous = tunnels_;
  bool replaced = false;
  for (auto& entry : tunnels_)
    if (entry->id == id) {
      entry = t;
      replaced = true;
      break;
    }
  if (!replaced) tunnels_.push_back(t);

  if (auto saved = persistLocked(); !saved) {
    tunnels_ = std::move(previous);
    closeGateway();
    t->cmd->signal(SIGKILL);
    t->cmd->closeOutput();
    t->cmd->wait();
    return saved;
  }

  auto run = std::make_shared<ConnectorRun>();
  t->run = run;
  ConnectorRun* r = run.get();
  // The port stays held until the connector has ended (see MetricsPort).
  auto port = std::make_shared<MetricsPort>(std::move(*metrics));
  run->start([this, t, secrets, r, port]() mutable {
               readLogs(t, secrets, *r);
               port.reset();
             },
             [this, t, cmd = t->cmd, addr = port->address(), r] { monitor(t, cmd, addr, *r); });
  std::lock_guard runsLock(runsMu_);
  runs_.push_back(std::move(run));
  return {};
}

void Manager::readLogs(std::shared_ptr<Tunnel> t, std::vector<std::string> secrets, ConnectorRun& run) {
  std::shared_ptr<Process> cmd;
  bool quick = false;
  {
    std::lock_guard lock(mu_);
    cmd = t->cmd;
    quick = !t->remote;
  }
  LineReader reader(cmd->outputFd(), kMaxLogLine);
  while (auto line = reader.next()) {
    // Secrets are redacted in the whole line, before it is cut; invalid UTF-8 becomes U+FFFD so
    // the line can always be sent as JSON.
    std::string clean = validUTF8(redactCloudSecrets(*line, secrets));
    std::string url = quick ? findPublicURL(clean) : std::string();
    bool registered = clean.find("Registered tunnel connection") != std::string::npos;
    std::string shown = cutToBytes(std::move(clean), kMaxShownLine);
    std::lock_guard lock(mu_);
    if (!url.empty()) t->url = sessionURL(url, *t);
    if (registered && t->status != status::kStopping) t->status = status::kConnected;
    t->appendLog(std::move(shown));
  }
  cmd->closeOutput();
  ExitStatus exit = cmd->wait();
  if (t->gateway) t->gateway->close();
  if (t->screenRoom) t->screenRoom->close();
  if (t->fileServer) t->fileServer->close();
  {
    std::lock_guard lock(mu_);
    if (t->status == status::kStopping || exit.success()) {
      t->status = status::kStopped;
    } else {
      t->status = status::kFailed;
      t->logs.push_back(exit.describe());  // the exit line may be the 201st
    }
    if (!t->remote) t->url.clear();
    t->metricsAvailable = false;
    t->cmd.reset();
  }
  run.finish();
  t->done->set();
}

}  // namespace wl::tunnels
