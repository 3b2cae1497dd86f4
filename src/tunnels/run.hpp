// The threads of one connector run: the log reader, and the monitor that also enforces the stop
// deadline. They are joined, never detached, so that nothing they touch (the Manager, its lock,
// the gateway's I/O context) can go away under them: the Manager joins every run before it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace wl::tunnels {

class ConnectorRun {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectorRun() = default;
  ConnectorRun(const ConnectorRun&) = delete;
  ConnectorRun& operator=(const ConnectorRun&) = delete;
  ~ConnectorRun();  // joins; never called from one of the run's own threads

  // Starts both threads. The reader must call finish() once the connector has ended.
  void start(std::function<void()> reader, std::function<void()> monitor);

  // The stop request; the time of the first request is kept.
  void requestStop();
  // The connector has ended: wakes the monitor for good.
  void finish();

  // For the monitor: waits up to `timeout`, waking early when the run finishes or a stop is
  // requested. Returns true once the run has finished.
  bool waitFor(std::chrono::milliseconds timeout);
  // For the monitor: waits until the run finishes or `deadline` passes; true when finished.
  bool waitFinishedUntil(Clock::time_point deadline);
  std::optional<Clock::time_point> stopRequestedAt();

  // Both threads have returned, so join() will not wait.
  bool exited() const { return exited_.load() == 2; }
  void join();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::optional<Clock::time_point> stopAt_;
  std::atomic<int> exited_{0};
  std::thread reader_, monitor_;
};

}  // namespace wl::tunnels
