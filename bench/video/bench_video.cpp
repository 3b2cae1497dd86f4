// Video collections for benchmarks.
//   bench_video prepare <video>
//     shares the video as a collection and prints, in seconds from the share's start, when it
//     became playable and when its preparation ended, then its qualities.
//   bench_video serve <video> [--threads N]
//     shares and prepares the video, then puts a gateway in front of the file server and prints
//     three lines: the video's working folder, its media URL on the file server and the same
//     through the gateway (both end in "/"); serves until SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/random.hpp"
#include "http/server.hpp"
#include "sharing/file_server.hpp"
#include "sharing/video_library.hpp"
#include "tunnels/gateway.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Prepared {
  std::shared_ptr<wl::sharing::FileServer> server;
  wl::sharing::FileShare share;
  double playable = -1, total = -1;
};

bool prepare(wl::http::IoRuntime& runtime, const std::string& path, Prepared& out) {
  auto file = wl::sharing::inspectSharedFile(path);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message.c_str());
    return false;
  }
  out.share = wl::sharing::FileShare{true, "Benchmark", {*file}, *wl::randomID(32)};
  auto start = Clock::now();
  auto server = wl::sharing::FileServer::start(runtime.context(), out.share);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return false;
  }
  out.server = *server;
  auto lib = out.server->video();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  for (;;) {
    auto e = lib->snapshot()[0];
    if (e.playable && out.playable < 0) out.playable = seconds();
    if (e.status == "ready" || e.status == "failed") {
      out.total = seconds();
      if (e.status == "failed") {
        std::fprintf(stderr, "preparation failed: %s\n", e.detail.c_str());
        return false;
      }
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_video prepare|serve <video> [--threads N]\n");
    return 2;
  }
  std::string mode = argv[1], path = argv[2];
  unsigned threads = 2;
  if (argc >= 5 && std::strcmp(argv[3], "--threads") == 0) threads = static_cast<unsigned>(std::stoi(argv[4]));
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  wl::http::IoRuntime runtime(threads);
  Prepared p;
  if (!prepare(runtime, path, p)) return 1;
  if (mode == "prepare") {
    std::printf("playable %.2f s, total %.2f s, qualities", p.playable, p.total);
    auto entries = p.server->video()->snapshot();
    for (int q : entries[0].qualities) std::printf(" %d", q);
    std::printf("\n");
    p.server->close();
    wl::sharing::waitVideoCleanup(std::chrono::seconds(10));
    return 0;
  }
  auto gateway = wl::tunnels::Gateway::create(runtime.context(), "http://" + p.server->address(), {});
  if (!gateway) {
    std::fprintf(stderr, "%s\n", gateway.error().message.c_str());
    return 1;
  }
  const std::string& id = p.share.files[0].id;
  std::string route = "/s/" + p.share.secret + "/media/" + id + "/";
  std::printf("%s/%s\nhttp://%s%s\nhttp://%s%s\n", p.server->video()->dir().c_str(), id.c_str(),
              p.server->address().c_str(), route.c_str(), (*gateway)->address().c_str(), route.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*gateway)->close();
  p.server->close();
  wl::sharing::waitVideoCleanup(std::chrono::seconds(10));
  return 0;
}
