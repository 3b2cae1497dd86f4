#include "control/app.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "control/server.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "core/system_error.hpp"
#include "http/simple_server.hpp"
#include "sessions/screen_room.hpp"
#include "sharing/video_library.hpp"
#include "tunnels/manager.hpp"
#include "tunnels/persistence.hpp"
#include "tunnels/storage_secret.hpp"

namespace wl::control {
namespace {

constexpr const char* kHeadlessHelp = "Run the local UI server without a native window (development)";

void printUsage(const char* program) {
  std::string name = program;
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  std::fprintf(stderr, "Usage of %s:\n  -headless\n    \t%s\n", name.c_str(), kHeadlessHelp);
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

struct Options {
  bool headless = false;
};

// The usual boolean flag forms: one or two dashes, an optional "=value"; the first argument that
// is not an option, or "--", ends the options. Returns an exit status when the process must end.
std::optional<int> parseArgs(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n", argv[i]);
      printUsage(argv[0]);
      return 2;
    }
    std::string_view name = a.substr(0, a.find('='));
    std::optional<std::string_view> value;
    if (auto eq = a.find('='); eq != std::string_view::npos) value = a.substr(eq + 1);
    if (name == "h" || name == "help") {
      printUsage(argv[0]);
      return 0;
    }
    if (name != "headless") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
      printUsage(argv[0]);
      return 2;
    }
    if (!value) {
      opts.headless = true;
      continue;
    }
    auto b = parseBool(*value);
    if (!b) {
      std::fprintf(stderr, "invalid boolean value \"%.*s\" for -headless: parse error\n",
                   static_cast<int>(value->size()), value->data());
      printUsage(argv[0]);
      return 2;
    }
    opts.headless = *b;
  }
  return std::nullopt;
}

// Every visitor of a tunnel holds descriptors (its connection and the origin's), and the usual
// soft limit of 1,024 is soon used up: raise it to the hard limit, as language runtimes do.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

Status writeSessionFile(const std::string& path, const std::string& url) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("write the session file", path, errno);
  // An existing file keeps its old mode through O_CREAT; the token must be readable by us alone.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < url.size()) {
    ssize_t n = ::write(fd, url.data() + done, url.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  int err = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) return systemError("write the session file", path, err);
  return {};
}

}  // namespace

int runMain(int argc, char** argv) {
  // The signals are taken synchronously by the main thread; every other thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  Options opts;
  if (auto code = parseArgs(argc, argv, opts)) return *code;
  if (!opts.headless)
    std::fprintf(stderr, "This build has no native window; serving the dashboard as in -headless mode.\n");

  // Session folders of an earlier run that ended without closing its rooms (a crash) hold
  // guests' files; they go before anything else starts.
  sessions::removeStaleRoomFolders();
  // Prepared videos of such a run can be gigabytes.
  sharing::removeStaleVideoFolders();

  http::IoRuntime io;
  tunnels::Manager manager(io.context());
  (void)manager.connectorPath();

  const char* persist = std::getenv("WAYLOFT_PERSIST");
  bool saved = persist != nullptr && std::string_view(persist) == "1";
  if (saved) {
    manager.setStorage(std::make_shared<tunnels::SecretServiceStorage>());
    // A failed restore is not fatal: the dashboard shows it, and every change to saved tunnels is
    // refused until the next start, so an unreadable item is never overwritten.
    if (auto s = tunnels::restoreProfiles(manager); !s) manager.setStorageError(s.error().message);
  }

  auto token = randomID(32);
  if (!token) {
    std::fprintf(stderr, "wayloft: %s\n", token.error().message.c_str());
    return 1;
  }
  // The handler needs the address, which is known once the listener is open: bind first, build
  // the handler, then accept, so no request can reach a handler that does not exist yet.
  http::Limits limits;
  limits.readHeaderTimeout = std::chrono::seconds(5);
  limits.reserveDescriptor = true;  // the owner's dashboard stays reachable when gateways ate the rest
  limits.extraFields = ControlHandler::securityFields();
  auto server = http::Server::bind(io.context(), limits);
  if (!server) {
    std::fprintf(stderr, "wayloft: %s\n", server.error().message.c_str());
    return 1;
  }
  auto control = std::make_shared<ControlHandler>(manager, (*server)->address(), *token);
  http::SimpleOptions simple;
  simple.bodyLimit = &ControlHandler::bodyLimit;
  simple.offloadWhen = &ControlHandler::mayBlock;
  manager.setControlPort((*server)->port());
  (*server)->start(http::simpleHandler([control](http::Request& req) { return control->handle(req); }, simple));
  std::string url = "http://" + (*server)->address() + "/#" + *token;

  std::string sessionFile;
  if (const char* sf = std::getenv("WAYLOFT_SESSION_FILE"); sf != nullptr && *sf != '\0') {
    sessionFile = sf;
    if (auto s = writeSessionFile(sessionFile, url); !s) {
      std::fprintf(stderr, "wayloft: %s\n", s.error().message.c_str());
      (*server)->close();
      return 1;
    }
  }

  std::cout << url << std::endl;

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  (*server)->close();
  manager.setClosing();
  manager.stopAll();

  // A second signal ends the process at once with that signal's default action, but not before
  // the session file is gone (the token in it must not outlive the process) and the connectors
  // still running are killed (none is left behind). The thread is detached because it only ends
  // the process; it touches nothing but its own copies.
  std::thread([stopSignals, sessionFile, connectors = manager.connectorProcesses()] {
    int second = 0;
    while (sigwait(&stopSignals, &second) != 0) {
    }
    if (!sessionFile.empty()) ::unlink(sessionFile.c_str());
    for (const auto& c : connectors) c->signal(SIGKILL);
    std::signal(second, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    ::raise(second);
    std::_Exit(128 + second);  // only if the default action did not end the process
  }).detach();
  for (const auto& done : manager.doneSignals()) done->wait();
  // Every share is closed now; their prepared videos are deleted in the background.
  (void)sharing::waitVideoCleanup(std::chrono::seconds(10));
  if (!sessionFile.empty()) ::unlink(sessionFile.c_str());
  return 0;
}

}  // namespace wl::control
