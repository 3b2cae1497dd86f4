// The real wayloft binary as a child process: started with a given environment, its dashboard
// URL read from its standard output, stopped with a signal.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"

namespace wl::test {

class AppProcess {
 public:
  // extraEnv entries ("NAME=value") replace or add to this process's environment.
  explicit AppProcess(std::vector<std::string> args = {"-headless"}, std::vector<std::string> extraEnv = {});
  ~AppProcess();

  // Waits for the dashboard URL line; false when the process ended first.
  bool waitForURL(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  const std::string& url() const { return url_; }       // http://127.0.0.1:PORT/#TOKEN
  const std::string& address() const { return address_; }  // 127.0.0.1:PORT
  const std::string& token() const { return token_; }
  int port() const { return port_; }

  std::string output();  // everything printed so far (stdout and stderr joined)
  void signal(int sig) { proc_->signal(sig); }
  ExitStatus wait() { return proc_->wait(); }
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds t) { return proc_->waitFor(t); }
  pid_t pid() const { return proc_->pid(); }

 private:
  std::unique_ptr<Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
  std::string url_, address_, token_;
  int port_ = 0;
};

// The environment with `extra` applied ("NAME=value" replaces NAME; "NAME" alone removes it).
std::vector<std::string> environmentWith(const std::vector<std::string>& extra);

// Ends a child the test started and forgets it: SIGTERM, then SIGKILL after five seconds.
void endChild(std::unique_ptr<Process>& p);

}  // namespace wl::test
