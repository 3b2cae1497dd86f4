/*
 * Implements the completion signal of a tunnel's run, the bounded log, the public address and the
 * JSON sent to the dashboard. The signal has its own mutex, while the Tunnel functions take no
 * lock and rely on the caller holding the manager's. Addresses pass through sessionURL, which
 * handles rooms itself and leaves the rest to publicURL.
 */
#include "tunnels/tunnel.hpp"

#include <nlohmann/json.hpp>

#include "sessions/screen_room.hpp"
#include "sharing/file_server.hpp"
#include "sharing/shared_file.hpp"
#include "sharing/video_library.hpp"

namespace wl::tunnels {

void DoneSignal::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  // The flag is never cleared, so a wait that begins after this call returns at once instead of
  // missing the notification.
  cv_.notify_all();
}

bool DoneSignal::isSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void DoneSignal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool DoneSignal::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate form returns the flag's value at the deadline, so spurious wakeups are not
  // reported as completion.
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

void Tunnel::appendLog(std::string line) {
  logs.push_back(std::move(line));
  while (logs.size() > kMaxLogLines) logs.pop_front();
}

std::string sessionURL(const std::string& base, const Tunnel& t) {
  if (!t.screenRoom) return t.publicURL(base);
  std::string url = base.ends_with('/') ? base.substr(0, base.size() - 1) : base;
  url += t.screenRoom->prefix();
  // Building the URL also updates the room's invitation, so this call has a side effect despite
  // the const Tunnel.
  t.screenRoom->setInvitation(url);
  return url;
}

std::string Tunnel::publicURL(std::string base) const {
  if (!share) return base;
  // One trailing slash is dropped to avoid a double one: "host/" with secret "abc" gives
  // "host/s/abc/".
  if (base.ends_with("/")) base.pop_back();
  return base + "/s/" + share->secret + "/";
}

void to_json(nlohmann::ordered_json& j, const Sample& s) {
  j = nlohmann::ordered_json{{"time", s.time}, {"requests", s.requests}, {"errors", s.errors}, {"concurrent", s.concurrent}};
}

void to_json(nlohmann::ordered_json& j, const RemoteTunnel& r) {
  j = nlohmann::ordered_json{{"id", r.id}, {"accountId", r.accountId}, {"zoneId", r.zoneId}, {"hostname", r.hostname}};
  if (!r.dnsId.empty()) j["dnsId"] = r.dnsId;
}

// Optional parts are left out when absent, but samples is always written, as null before the first
// one.
void to_json(nlohmann::ordered_json& j, const Tunnel& t) {
  j = nlohmann::ordered_json::object();
  if (!t.videoStatus.empty()) j["videoStatus"] = t.videoStatus;
  if (t.session)
    j["session"] = nlohmann::ordered_json{
        {"participants", t.session->participants}, {"waiting", t.session->waiting}, {"presenting", t.session->presenting}};
  if (t.screen) j["screen"] = nlohmann::ordered_json{{"quality", t.screen->quality}, {"relay", t.screen->relay}};
  if (t.share) j["share"] = *t.share;
  if (t.remote) j["remote"] = *t.remote;
  j["auth"] = t.auth;
  j["activeVisitors"] = t.activeVisitors;
  j["name"] = t.name;
  j["id"] = t.id;
  j["target"] = t.target;
  j["url"] = t.url;
  j["status"] = t.status;
  j["logs"] = nlohmann::ordered_json::array();
  for (const auto& l : t.logs) j["logs"].push_back(l);
  j["metricsAvailable"] = t.metricsAvailable;
  if (t.samples) j["samples"] = *t.samples;
  else j["samples"] = nullptr;
}

}  // namespace wl::tunnels
