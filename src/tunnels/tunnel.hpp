// A tunnel: one published endpoint with its kind, status, public URL, logs, traffic samples and
// the handles of its current run. Every mutable field is guarded by the manager lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sessions/screen_config.hpp"
#include "sharing/video_library.hpp"
#include "tunnels/auth.hpp"

namespace wl {
class Process;
}

namespace wl::sessions {
class ScreenRoom;
}
namespace wl::sharing {
struct FileShare;
class FileServer;
}  // namespace wl::sharing

namespace wl::tunnels {

class Gateway;
class ConnectorRun;

namespace status {
inline constexpr const char* kConnecting = "Connecting";
inline constexpr const char* kConnected = "Connected";
inline constexpr const char* kReconnecting = "Reconnecting";
inline constexpr const char* kStopping = "Stopping";
inline constexpr const char* kStopped = "Stopped";
inline constexpr const char* kFailed = "Failed";
}  // namespace status

inline constexpr std::size_t kMaxLogLines = 200;
inline constexpr std::size_t kMaxSamples = 150;
inline constexpr std::size_t kMaxRunning = 8;
inline constexpr std::size_t kMaxNameLength = 80;  // code points, after trimming

// Cumulative connector counters read at `time` (milliseconds since the Unix epoch).
struct Sample {
  std::int64_t time = 0;
  double requests = 0;
  double errors = 0;
  double concurrent = 0;
};

// The Cloudflare side of a domain tunnel.
struct RemoteTunnel {
  std::string id;
  std::string accountId;
  std::string zoneId;
  std::string hostname;
  std::string dnsId;  // left out of JSON when empty
};

// A one-shot completion signal: set once, waited on by many.
class DoneSignal {
 public:
  void set();
  bool isSet() const;
  void wait() const;
  bool waitFor(std::chrono::milliseconds timeout) const;  // true when set

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

struct Tunnel {
  // Fields sent to the dashboard, in their JSON order.
  std::vector<sharing::VideoEntry> videoStatus;             // refreshed from the video library by the state route
  std::optional<sessions::ScreenSummary> session;           // refreshed from the room by the state route
  std::shared_ptr<const sessions::ScreenConfig> screen;     // present exactly for session tunnels
  std::shared_ptr<sessions::ScreenRoom> screenRoom;         // the room of the current or last run (internal)
  std::shared_ptr<sharing::FileShare> share;  // file shares and video collections; never changes
  std::shared_ptr<sharing::FileServer> fileServer;  // of the current or last run
  std::optional<RemoteTunnel> remote;
  AuthView auth;
  int activeVisitors = 0;
  std::string name;
  std::string id;
  std::string target;
  std::string url;
  std::string status;
  std::deque<std::string> logs;
  bool metricsAvailable = false;
  std::optional<std::vector<Sample>> samples;  // null until the first sample

  // Internal.
  std::shared_ptr<Gateway> gateway;      // every registered tunnel has one; closed while not running
  std::shared_ptr<Process> cmd;          // present exactly while the tunnel runs
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
  std::weak_ptr<ConnectorRun> run;       // the current run's threads, owned by the Manager

  bool running() const { return cmd != nullptr; }
  bool isDomain() const { return remote.has_value(); }
  // The public address from a base URL: a share's is under "/s/" + its secret + "/".
  std::string publicURL(std::string base) const;

  void appendLog(std::string line);
};

// The URL to publish for a tunnel whose public base URL is `base`: a session's base followed by
// its room's prefix (also stored as the room's invitation), other tunnels' base unchanged.
std::string sessionURL(const std::string& base, const Tunnel& t);

void to_json(nlohmann::ordered_json& j, const Sample& s);
void to_json(nlohmann::ordered_json& j, const RemoteTunnel& r);
void to_json(nlohmann::ordered_json& j, const Tunnel& t);

}  // namespace wl::tunnels
