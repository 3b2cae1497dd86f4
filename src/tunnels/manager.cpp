/*
 * Keeps the list of tunnels and carries out the operations on it: stop, remove, change
 * authentication, restart, and the state report. Both kinds of start end in startWithSources, and
 * every stop ends in stopTunnelLocked, which only asks the connector to quit; the threads behind
 * it are joined later, by reapRuns or the destructor. A change that is also saved either reaches
 * storage or leaves the list and the live settings as they were. Methods ending in Locked expect
 * mu_ to be held, and since that mutex is not recursive, they must not call the public methods
 * that take it.
 */
#include "tunnels/manager.hpp"

#include <algorithm>
#include <csignal>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "sessions/screen_room.hpp"
#include "sharing/file_server.hpp"
#include "sharing/video_library.hpp"
#include "tunnels/connector.hpp"
#include "tunnels/gateway.hpp"
#include "tunnels/run.hpp"

namespace wl::tunnels {

Manager::Manager(boost::asio::io_context& io) : io_(io) {}

Manager::~Manager() {
  // Closing comes first, so that no start can add a tunnel after stopAll has copied the ids.
  // Joining comes last, because the threads return only once their connectors have been told to
  // stop.
  setClosing();
  stopAll();
  std::vector<std::shared_ptr<ConnectorRun>> runs;
  {
    std::lock_guard lock(runsMu_);
    runs.swap(runs_);
  }
  for (const auto& r : runs) r->join();
}

void Manager::setControlPort(int port) { controlPort_ = port; }

Result<std::string> Manager::checkedTarget(const std::string& rawURL) const {
  auto target = validateTarget(rawURL);
  // Port 0 means that no control port has been set, and then no target is refused here.
  if (!target) return target;
  // Every loopback form reaches the port (127.0.0.1, localhost, [::1], 127.x.y.z when the
  // server listens on a wildcard), so the port alone decides.
  if (int own = controlPort_; own != 0 && targetPort(*target) == own)
    return fail("This address is the Wayloft dashboard itself; enter the address of your application");
  return target;
}

void Manager::reapRuns() {
  std::vector<std::shared_ptr<ConnectorRun>> ended;
  {
    std::lock_guard lock(runsMu_);
    // Live runs move to the front in their old order and ended ones to the back: with A ended, B
    // live and C ended, the list becomes B, A, C and done points at A. A run that ends just after
    // its test waits for the next call.
    auto done = std::stable_partition(runs_.begin(), runs_.end(), [](const auto& r) { return !r->exited(); });
    ended.assign(std::make_move_iterator(done), std::make_move_iterator(runs_.end()));
    runs_.erase(done, runs_.end());
  }
  for (const auto& r : ended) r->join();
}

void Manager::setConnectorBinary(std::function<std::string()> f) {
  std::lock_guard lock(mu_);
  connectorBinary_ = std::move(f);
}

std::string Manager::connectorPath() const {
  std::function<std::string()> f;
  {
    std::lock_guard lock(mu_);
    // Copied so that the call below runs without mu_: the function may be slow or call back into
    // the Manager.
    f = connectorBinary_;
  }
  return f ? f() : findBinary();
}

void Manager::setStorage(std::shared_ptr<ProfileStorage> storage) {
  std::lock_guard lock(mu_);
  storage_ = std::move(storage);
}

std::shared_ptr<Tunnel> Manager::findLocked(const std::string& id) const {
  for (const auto& t : tunnels_)
    if (t->id == id) return t;
  return nullptr;
}

void Manager::stopTunnelLocked(const std::shared_ptr<Tunnel>& t) {
  // A second stop finds kStopping and returns, so the connector gets a single interrupt from here.
  // Past this line cmd must be set, as it is used without a test.
  if (!t->running() || t->status == status::kStopping) return;
  t->status = status::kStopping;
  if (t->screenRoom) t->screenRoom->close();
  if (t->gateway) t->gateway->close();
  t->cmd->signal(SIGINT);
  // The run's monitor kills a connector that ignores the interrupt.
  if (auto run = t->run.lock()) run->requestStop();
}

void Manager::stop(const std::string& id) {
  std::lock_guard lock(mu_);
  for (const auto& t : tunnels_)
    if (t->id == id) stopTunnelLocked(t);
}

// Compares the object, not the id: another Tunnel that now holds the same id is left running.
void Manager::stopExact(const std::shared_ptr<Tunnel>& tunnel) {
  std::lock_guard lock(mu_);
  for (const auto& t : tunnels_)
    if (t == tunnel) stopTunnelLocked(t);
}

void Manager::stopAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tunnels_) ids.push_back(t->id);
  }
  // stop locks for itself, so the ids are walked without the lock; one removed meanwhile matches
  // nothing.
  for (const auto& id : ids) stop(id);
}

Status Manager::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(tunnels_.begin(), tunnels_.end(), [&](const auto& t) { return t->id == id; });
  if (it == tunnels_.end()) return fail("Tunnel not found");
  if ((*it)->running()) return fail("Stop the tunnel before removing it");
  // The Cloudflare side goes first; when that fails the tunnel stays, and a removal cut short can
  // be repeated (what is already gone counts as done).
  if ((*it)->isDomain()) {
    if (auto s = deleteRemoteLocked(**it); !s) return s;
  }
  // Copies the pointers, not the tunnels, so a failed save can restore the list with its order
  // intact.
  auto previous = tunnels_;
  tunnels_.erase(it);
  if (auto s = persistLocked(); !s) {
    tunnels_ = std::move(previous);
    return s;
  }
  return {};
}

Status Manager::updateAuth(const std::string& id, bool enabled, const std::string& username,
                           const std::string& password) {
  std::lock_guard lock(mu_);
  auto t = findLocked(id);
  if (!t || !t->gateway) return fail("Tunnel not found");
  auto candidate = applyAuthRules(t->gateway->authSnapshot(), enabled, username, password);
  if (!candidate) return candidate.takeError();
  // Saved before anything live changes. The gateway still holds the old settings at this point, so
  // the new ones are passed in for this id.
  if (auto s = persistWithAuthLocked(id, &*candidate); !s) return s;
  t->gateway->applyAuth(*candidate);
  t->auth = candidate->view;
  // Guests admitted under the old settings must ask again.
  if (t->screenRoom) t->screenRoom->revokeGuests();
  return {};
}

Status Manager::restart(const std::string& id) {
  AuthConfig auth;
  std::string target, name;
  {
    std::lock_guard lock(mu_);
    auto t = findLocked(id);
    if (!t || t->running()) return fail("Stop the tunnel before restarting");
    // Copied under the lock, since the start below runs after it is released. A tunnel without a
    // gateway restarts with default settings.
    auth = t->gateway ? t->gateway->authSnapshot() : AuthConfig{};
    target = t->target;
    name = t->name;
  }
  return startWithSources(target, name, id, nullptr, auth);
}

Status Manager::startConfigured(const std::string& rawURL, const std::string& name, const AuthConfig& auth) {
  return startWithSources(rawURL, name, "", nullptr, auth);
}

void Manager::writeState(nlohmann::ordered_json& out) {
  std::lock_guard lock(mu_);
  if (account_) out["account"] = nlohmann::ordered_json{{"id", account_->id}, {"name", account_->name}};
  else out["account"] = nullptr;
  out["storageError"] = storageError_;
  // This reference points into out, whose ordered keys sit in a vector: adding another key to out
  // before the loop ends could leave it dangling.
  auto& list = out["tunnels"] = nlohmann::ordered_json::array();
  for (const auto& t : tunnels_) {
    if (t->screenRoom) t->session = t->screenRoom->summary();
    else t->session.reset();
    auto library = t->fileServer ? t->fileServer->video() : nullptr;
    if (library) t->videoStatus = library->snapshot();
    else t->videoStatus.clear();
    if (t->gateway) {
      auto snap = t->gateway->snapshot();
      t->auth = snap.auth;
      t->activeVisitors = snap.visitors;
    }
    // Serialized last, after the fields above have been refreshed in the Tunnel itself.
    list.push_back(*t);
  }
}

void Manager::setClosing() {
  std::lock_guard lock(mu_);
  closing_ = true;
}

std::vector<std::shared_ptr<DoneSignal>> Manager::doneSignals() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<DoneSignal>> out;
  for (const auto& t : tunnels_) out.push_back(t->done);
  return out;
}

std::vector<std::shared_ptr<Process>> Manager::connectorProcesses() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Process>> out;
  for (const auto& t : tunnels_)
    if (t->cmd) out.push_back(t->cmd);
  return out;
}

std::vector<std::shared_ptr<Tunnel>> Manager::tunnelsSnapshot() {
  std::lock_guard lock(mu_);
  // The list is a copy but the tunnels are shared: reading their mutable fields still needs the
  // manager lock.
  return tunnels_;
}

std::string Manager::storageError() {
  std::lock_guard lock(mu_);
  return storageError_;
}

void Manager::setStorageError(std::string text) {
  std::lock_guard lock(mu_);
  storageError_ = std::move(text);
}

}  // namespace wl::tunnels
