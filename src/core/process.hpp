// Child processes: spawned with an argument vector and an optional environment, standard output
// and standard error joined into one pipe, no other descriptor inherited (but an optional
// descriptor 3), and signalled through a
// pidfd so that a signal can never reach a recycled process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace wl {

struct ExitStatus {
  int code = -1;    // exit code when the process exited, else -1
  int signal = 0;   // terminating signal, else 0

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal: killed" (the signal's name in lower case).
  std::string describe() const;
};

struct ProcessOptions {
  std::vector<std::string> args;                         // args[0] is the program's path
  std::optional<std::vector<std::string>> environment;   // "NAME=value" entries; nullopt inherits ours
  bool captureOutput = true;   // stdout and stderr into one pipe read through output(); else /dev/null
  bool stdinNull = true;       // standard input from /dev/null
  bool joinStderr = true;      // with captureOutput: standard error into the same pipe; else /dev/null
  int descriptor3 = -1;        // when set, a copy becomes the child's descriptor 3 ("/dev/fd/3")
};

class Process {
 public:
  // Starts the program. Fails with a sentence naming the program when it cannot be started.
  static Result<std::unique_ptr<Process>> spawn(const ProcessOptions& options);
  ~Process();  // closes descriptors; does not kill or reap (callers wait() first)

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The reading end of the joined output pipe (-1 when none or closed). The caller reads it.
  int outputFd() const { return outFd_; }
  void closeOutput();
  // Becomes readable once the process has ended: for poll(2) or an event loop, never for reaping
  // (wait() and waitFor() reap, and they alone keep the status).
  int pidFd() const { return pidFd_; }

  // Sends a signal unless the process has already been reaped. Thread-safe.
  void signal(int sig);
  // Blocks until the process ends and returns its status; later calls return the same status.
  ExitStatus wait();
  // Waits at most `timeout`; nullopt when the process is still running.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);

 private:
  Process() = default;
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int outFd_ = -1;
  bool reapLocked();  // non-blocking; true once status_ is set
  std::mutex mu_;
  std::optional<ExitStatus> status_;
};

struct RunOutput {
  std::string output;     // stdout and stderr joined, at most maxOutput bytes
  ExitStatus status;
  bool timedOut = false;  // killed (SIGKILL) after the time limit
};

// Runs a program to its end with a time limit, collecting its joined output.
Result<RunOutput> runCaptured(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                              std::size_t maxOutput = 1 << 20,
                              const std::optional<std::vector<std::string>>& environment = std::nullopt);

// Reads lines from a descriptor: a line ends at a line feed and a carriage return before it is
// dropped. A line longer than maxLine bytes, a read error or the end of input ends the reading.
class LineReader {
 public:
  LineReader(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) {}
  // Next line, or nullopt when the reading has ended. A last line without a line feed is returned.
  std::optional<std::string> next();

 private:
  int fd_;
  std::size_t maxLine_;
  std::string buf_;
  std::size_t pos_ = 0;   // start of the unread text in buf_
  std::size_t scan_ = 0;  // buf_ holds no line feed between pos_ and scan_
  bool eof_ = false;
};

// This process's environment as "NAME=value" entries, in order.
std::vector<std::string> currentEnvironment();

// The first executable regular file named `name` on $PATH, or empty.
std::string findOnPath(const std::string& name);
// True when path names a regular file (not a folder) with an execute permission bit.
bool isExecutableFile(const std::string& path);
// The folder of this program's own executable (from /proc/self/exe).
std::string ownExecutableFolder();

}  // namespace wl
