/*
 * Runs the program under test and collects what it prints. The constructor spawns the process and
 * then a thread that appends its output to output_ under mu_; waitForURL polls that text and
 * splits the URL into the parts the accessors return. The destructor ends the process first and
 * joins the thread after it.
 */
#include "support/app_process.hpp"

#include <unistd.h>

#include <csignal>

#include "support/sandbox.hpp"

namespace wl::test {

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env = currentEnvironment();
  for (const auto& e : extra) {
    // Entries apply in order and the old value goes first, so a name never appears twice and a
    // later entry wins.
    std::string name = e.substr(0, e.find('='));
    std::erase_if(env, [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
    if (e.find('=') != std::string::npos) env.push_back(e);
  }
  return env;
}

AppProcess::AppProcess(std::vector<std::string> args, std::vector<std::string> extraEnv) {
  ProcessOptions opts;
  opts.args = {wayloftBinary()};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.environment = environmentWith(extraEnv);
  auto p = Process::spawn(opts);
  if (!p) throw std::runtime_error(p.error().message);
  proc_ = std::move(*p);
  // Started last, because the thread reads through proc_. The lock is taken only for the append,
  // so a blocking read does not hold up output().
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(proc_->outputFd(), buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

AppProcess::~AppProcess() {
  // A killed wayloft would leave its connectors running: end it the way a user does (one signal,
  // and the shutdown stops and waits for every connector), then force it (a second signal, which
  // kills the connectors), and only then kill it.
  if (!proc_->waitFor(std::chrono::milliseconds(0))) {
    proc_->signal(SIGTERM);
    if (!proc_->waitFor(std::chrono::seconds(30))) {
      proc_->signal(SIGTERM);
      if (!proc_->waitFor(std::chrono::seconds(10))) proc_->signal(SIGKILL);
    }
  }
  proc_->wait();
  // The thread uses proc_ and output_, so it must have ended before the members are destroyed.
  if (reader_.joinable()) reader_.join();
}

std::string AppProcess::output() {
  std::lock_guard lock(mu_);
  return output_;
}

bool AppProcess::waitForURL(std::chrono::milliseconds timeout) {
  bool found = wl::test::waitFor(
      [&] {
        std::lock_guard lock(mu_);
        auto start = output_.find("http://127.0.0.1:");
        if (start == std::string::npos) return false;
        // A read can end in the middle of the line; without the newline the token could be cut
        // short.
        auto end = output_.find('\n', start);
        if (end == std::string::npos) return false;
        url_ = output_.substr(start, end - start);
        return true;
      },
      timeout);
  if (!found) return false;
  std::string rest = url_.substr(std::string("http://").size());
  address_ = rest.substr(0, rest.find('/'));
  port_ = std::stoi(address_.substr(address_.find(':') + 1));
  token_ = url_.substr(url_.find('#') + 1);
  return true;
}

void endChild(std::unique_ptr<Process>& p) {
  if (!p) return;
  p->signal(SIGTERM);
  if (!p->waitFor(std::chrono::seconds(5))) {
    p->signal(SIGKILL);
    p->wait();
  }
  p.reset();
}

}  // namespace wl::test
