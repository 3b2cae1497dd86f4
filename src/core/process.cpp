#include "core/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36's <sys/pidfd.h> lacks extern "C" (fixed in 2.37).
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/system_error.hpp"
#include "core/text.hpp"

extern char** environ;

// glibc 2.36 declares waitid() but leaves P_PIDFD (Linux 5.4) to <linux/wait.h>, which clashes with
// <sys/wait.h>.
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace wl {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the posix_spawn attribute objects for the length of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

ExitStatus fromSiginfo(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
}

int millisUntil(std::chrono::steady_clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  // sigdescr_np is the thread-safe form of strsignal (glibc 2.32).
  const char* name = ::sigdescr_np(signal);
  if (name == nullptr) return "signal: signal " + std::to_string(signal);
  return "signal: " + asciiLower(name);
}

Result<std::unique_ptr<Process>> Process::spawn(const ProcessOptions& options) {
  if (options.args.empty() || options.args[0].empty()) return fail("Cannot start a program without a path");
  const std::string& program = options.args[0];

  int pipeFds[2] = {-1, -1};
  if (options.captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return fail("Cannot start " + program + ": " + systemErrorText(errno));
  }

  // A copy above the standard descriptors: dup2 of a descriptor onto itself would keep its
  // close-on-exec flag.
  int extra = -1;
  if (options.descriptor3 >= 0 && (extra = ::fcntl(options.descriptor3, F_DUPFD_CLOEXEC, 10)) < 0) {
    int err = errno;
    if (pipeFds[0] >= 0) closeFd(pipeFds[0]);
    if (pipeFds[1] >= 0) closeFd(pipeFds[1]);
    return fail("Cannot start " + program + ": " + systemErrorText(err));
  }

  SpawnSetup setup;
  int rc = 0;
  auto step = [&rc](int r) { if (rc == 0) rc = r; };
  if (options.stdinNull) step(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
  if (options.captureOutput) {
    // dup2 onto 1 and 2 clears close-on-exec on the copies only; our ends stay O_CLOEXEC.
    step(posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 1));
    if (options.joinStderr) step(posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 2));
    else step(posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0));
  } else {
    step(posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0));
    step(posix_spawn_file_actions_adddup2(&setup.actions, 1, 2));
  }
  // Descriptors opened by other threads or libraries without O_CLOEXEC must not reach the child
  // either (a leaked listening socket or pipe end keeps ports bound and pipes open).
  if (extra >= 0) step(posix_spawn_file_actions_adddup2(&setup.actions, extra, 3));
  step(posix_spawn_file_actions_addclosefrom_np(&setup.actions, extra >= 0 ? 4 : 3));

  // The child starts with no blocked signals and default handlers: our process blocks SIGINT and
  // SIGTERM to wait for them and ignores SIGPIPE, and a connector that inherited either could not
  // be asked to stop.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  step(posix_spawnattr_setsigmask(&setup.attr, &none));
  step(posix_spawnattr_setsigdefault(&setup.attr, &all));
  step(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  std::vector<char*> argv = cStrings(options.args);
  std::vector<char*> envp;
  if (options.environment) envp = cStrings(*options.environment);
  char** env = options.environment ? envp.data() : environ;

  pid_t pid = -1;
  if (rc == 0) {
    // glibc reports a failed exec (missing file, no execute permission) through the return value.
    rc = program.find('/') == std::string::npos
             ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
             : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  }
  closeFd(pipeFds[1]);
  if (extra >= 0) closeFd(extra);
  if (rc != 0) {
    closeFd(pipeFds[0]);
    return fail("Cannot start " + program + ": " + systemErrorText(rc));
  }

  // The child is ours and unreaped, so its pid cannot have been reused yet.
  int pidFd = ::pidfd_open(pid, 0);
  if (pidFd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    closeFd(pipeFds[0]);
    return fail("Cannot start " + program + ": " + systemErrorText(err));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->pidFd_ = pidFd;
  p->outFd_ = pipeFds[0];
  return p;
}

Process::~Process() {
  closeFd(outFd_);
  closeFd(pidFd_);
}

void Process::closeOutput() { closeFd(outFd_); }

void Process::signal(int sig) {
  std::lock_guard lock(mu_);
  if (status_ || pidFd_ < 0) return;
  ::pidfd_send_signal(pidFd_, sig, nullptr, 0);
}

bool Process::reapLocked() {
  if (status_) return true;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd_), &info, WEXITED | WNOHANG) == 0) {
    if (info.si_pid == 0) return false;
    status_ = fromSiginfo(info);
    return true;
  }
  if (errno == ECHILD) {
    // Reaped behind our back (SIGCHLD ignored, or someone's waitpid(-1)): the status is lost.
    status_ = ExitStatus{};
    return true;
  }
  return false;
}

ExitStatus Process::wait() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (reapLocked()) return *status_;
    }
    // Wait without reaping so that signal() never races with the reap: only reapLocked() reaps,
    // under the lock.
    siginfo_t info{};
    int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd_), &info, WEXITED | WNOWAIT);
    if (r != 0 && errno != EINTR && errno != ECHILD) {
      std::lock_guard lock(mu_);
      status_ = ExitStatus{};
      return *status_;
    }
  }
}

std::optional<ExitStatus> Process::waitFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (reapLocked()) return *status_;
    }
    int left = millisUntil(deadline);
    if (left <= 0) return std::nullopt;
    pollfd pfd{pidFd_, POLLIN, 0};
    ::poll(&pfd, 1, left);
  }
}

Result<RunOutput> runCaptured(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                              std::size_t maxOutput, const std::optional<std::vector<std::string>>& environment) {
  using Clock = std::chrono::steady_clock;
  // Once the program has ended (or been killed), a grandchild may still hold the pipe open; read
  // what is already there and stop after this long.
  constexpr auto grace = std::chrono::milliseconds(250);

  ProcessOptions options;
  options.args = args;
  options.environment = environment;
  auto spawned = Process::spawn(options);
  if (!spawned) return spawned.takeError();
  Process& p = **spawned;

  int fd = p.outputFd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  RunOutput out;
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> stopReadingAt;
  bool ended = false;
  char buf[65536];
  for (;;) {
    if (!ended && !out.timedOut && Clock::now() >= deadline) {
      p.signal(SIGKILL);
      out.timedOut = true;
      stopReadingAt = Clock::now() + grace;
    }
    if (stopReadingAt && Clock::now() >= *stopReadingAt) break;

    pollfd fds[2] = {{fd, POLLIN, 0}, {p.pidFd(), POLLIN, 0}};
    nfds_t count = ended ? 1 : 2;
    int r = ::poll(fds, count, millisUntil(stopReadingAt ? *stopReadingAt : deadline));
    if (r < 0 && errno != EINTR) break;

    bool eof = false;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        std::size_t room = maxOutput - std::min(maxOutput, out.output.size());
        out.output.append(buf, std::min(room, static_cast<std::size_t>(n)));  // beyond the limit: drained
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      eof = n == 0 || errno != EAGAIN;
      break;
    }
    if (eof) break;
    if (!ended && (fds[1].revents & POLLIN)) {
      ended = true;
      if (!stopReadingAt) stopReadingAt = Clock::now() + grace;
    }
  }
  p.closeOutput();
  // The output can end before the program does (it may close its descriptors and carry on).
  if (auto st = p.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
    out.status = *st;
    return out;
  }
  p.signal(SIGKILL);
  out.timedOut = true;
  out.status = p.wait();
  return out;
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    std::size_t nl = buf_.find('\n', scan_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = scan_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > maxLine_) {
        eof_ = true;
        buf_.clear();
        pos_ = scan_ = 0;
        return std::nullopt;
      }
      return line;
    }
    scan_ = buf_.size();
    // One byte more than the limit may still be a carriage return dropped with the line feed.
    if (eof_ || buf_.size() - pos_ > maxLine_ + 1) {
      bool tooLong = buf_.size() - pos_ > maxLine_ + 1;
      std::string rest = buf_.substr(pos_);
      eof_ = true;
      buf_.clear();
      pos_ = scan_ = 0;
      if (!rest.empty() && rest.back() == '\r') rest.pop_back();
      if (tooLong || rest.size() > maxLine_ || rest.empty()) return std::nullopt;
      return rest;
    }

    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      buf_.erase(0, pos_);
      scan_ -= pos_;
      pos_ = 0;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd pfd{fd_, POLLIN, 0};
      ::poll(&pfd, 1, -1);
    } else {
      eof_ = true;
    }
  }
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string findOnPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries would resolve against the current folder, which nobody vetted.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

std::string ownExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

}  // namespace wl
