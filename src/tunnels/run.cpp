/*
 * Runs a connector's reader and monitor threads, which meet over one mutex and condition variable,
 * and counts in exited_ the bodies that have returned.
 */
#include "tunnels/run.hpp"

namespace wl::tunnels {

ConnectorRun::~ConnectorRun() { join(); }

void ConnectorRun::start(std::function<void()> reader, std::function<void()> monitor) {
  reader_ = std::thread([this, f = std::move(reader)] {
    f();
    ++exited_;
  });
  monitor_ = std::thread([this, f = std::move(monitor)] {
    f();
    ++exited_;
  });
}

void ConnectorRun::requestStop() {
  {
    std::lock_guard lock(mu_);
    // A repeated request must not move the time, or it would postpone the monitor's kill deadline.
    if (!stopAt_) stopAt_ = Clock::now();
  }
  cv_.notify_all();
}

void ConnectorRun::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool ConnectorRun::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Once a stop is requested this no longer waits, yet the result stays false until finish().
  cv_.wait_for(lock, timeout, [&] { return finished_ || stopAt_.has_value(); });
  return finished_;
}

bool ConnectorRun::waitFinishedUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return finished_; });
}

std::optional<ConnectorRun::Clock::time_point> ConnectorRun::stopRequestedAt() {
  std::lock_guard lock(mu_);
  return stopAt_;
}

void ConnectorRun::join() {
  // The joinable checks allow repeated calls and a run never started.
  if (reader_.joinable()) reader_.join();
  if (monitor_.joinable()) monitor_.join();
}

}  // namespace wl::tunnels
