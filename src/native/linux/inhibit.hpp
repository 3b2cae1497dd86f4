// Keeps a laptop from suspending in the middle of a share or a session: a logind sleep inhibitor
// (org.freedesktop.login1.Manager.Inhibit, "sleep", mode "block") held while any tunnel runs and
// released when the last one stops, or when the user turns the setting off.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wl::desktop {

// The reason logind shows for the inhibitor ("systemd-inhibit --list", the desktop's power
// dialog): what is being shared, by name.
std::string inhibitReason(const std::vector<std::string>& running);

class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  ~SleepInhibitor() { release(); }
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Takes the inhibitor (or, when held with another reason, takes a new one before letting the
  // old one go, so sleep is never allowed in between). False when logind refused or is absent.
  bool hold(const std::string& why);
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string why_;
};

// Every two seconds, asks `running` for the names of the running tunnels and `enabled` for the
// setting, and holds or releases the inhibitor to match. Runs on its own thread, because the
// D-Bus calls block; the destructor releases the inhibitor.
class KeepAwake {
 public:
  KeepAwake(std::function<std::vector<std::string>()> running, std::function<bool()> enabled,
            std::chrono::milliseconds period = std::chrono::seconds(2));
  ~KeepAwake();

 private:
  void loop();
  std::function<std::vector<std::string>()> running_;
  std::function<bool()> enabled_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  SleepInhibitor inhibitor_;
  std::thread thread_;
};

}  // namespace wl::desktop
