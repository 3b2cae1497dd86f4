// A gateway in front of one origin, for benchmarks: prints its address and serves until SIGINT
// or SIGTERM.
//   bench_gateway <target URL> [--threads N] [--auth USER:PASSWORD]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/server.hpp"
#include "tunnels/gateway.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <target URL> [--threads N] [--auth USER:PASSWORD]\n", argv[0]);
    return 2;
  }
  std::string target = argv[1];
  unsigned threads = 2;
  wl::tunnels::AuthConfig auth;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--threads") {
      threads = static_cast<unsigned>(std::stoul(value));
    } else if (flag == "--auth") {
      auto colon = value.find(':');
      auto rules = wl::tunnels::applyAuthRules({}, true, value.substr(0, colon),
                                               colon == std::string::npos ? "" : value.substr(colon + 1));
      if (!rules) {
        std::fprintf(stderr, "%s\n", rules.error().message.c_str());
        return 2;
      }
      auth = *rules;
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }

  // The I/O threads inherit the blocked signals; only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  wl::http::IoRuntime runtime(threads);
  auto gateway = wl::tunnels::Gateway::create(runtime.context(), target, auth);
  if (!gateway) {
    std::fprintf(stderr, "%s\n", gateway.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", (*gateway)->address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*gateway)->close();
  return 0;
}
