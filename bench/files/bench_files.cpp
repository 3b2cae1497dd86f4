// The file server for benchmarks.
//   bench_files serve <file> [--threads N]
//     shares the file, puts a gateway in front of the file server, prints two lines, the file's
//     URL on the file server and the same through the gateway, and serves until SIGINT or SIGTERM.
//   bench_files thumbnails [--rounds N]
//     makes a 4000 x 3000 JPEG of nearly 20 MiB and a 4000 x 3000 PNG in a temporary folder and
//     prints the median time of a thumbnail of each (header, decode, scale, encode).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <png.h>
#include <turbojpeg.h>

#include "core/random.hpp"
#include "http/server.hpp"
#include "sharing/file_server.hpp"
#include "sharing/thumbnail.hpp"
#include "tunnels/gateway.hpp"

namespace {

int serve(const std::string& path, unsigned threads) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto file = wl::sharing::inspectSharedFile(path);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message.c_str());
    return 1;
  }
  wl::sharing::FileShare share{false, "Benchmark", {*file}, *wl::randomID(32)};
  wl::http::IoRuntime runtime(threads);
  auto server = wl::sharing::FileServer::start(runtime.context(), share);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  auto gateway = wl::tunnels::Gateway::create(runtime.context(), "http://" + (*server)->address(), {});
  if (!gateway) {
    std::fprintf(stderr, "%s\n", gateway.error().message.c_str());
    return 1;
  }
  std::string route = "/s/" + share.secret + "/file/" + file->id;
  std::printf("http://%s%s\nhttp://%s%s\n", (*server)->address().c_str(), route.c_str(), (*gateway)->address().c_str(), route.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*gateway)->close();
  (*server)->close();
  return 0;
}

// A photograph-like picture: smooth gradients with fine noise, which compresses like a real photo.
std::vector<std::uint8_t> picture(int w, int h, int noise) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> n(-noise, noise);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / w + n(rng), 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / h + n(rng), 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp((x + y) * 255 / (w + h) + n(rng), 0, 255));
    }
  return rgb;
}

double medianMs(const std::string& path, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    int fd = ::open(path.c_str(), O_RDONLY);
    auto start = std::chrono::steady_clock::now();
    auto thumb = wl::sharing::makeThumbnail(fd);
    auto end = std::chrono::steady_clock::now();
    ::close(fd);
    if (!thumb) {
      std::fprintf(stderr, "no thumbnail for %s\n", path.c_str());
      return -1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int thumbnails(int rounds) {
  const int w = 4000, h = 3000;
  std::string dir = std::filesystem::temp_directory_path() / ("wayloft-bench-thumbs-" + *wl::randomID(4));
  std::filesystem::create_directories(dir);
  // The largest JPEG that still gets a thumbnail: the highest quality that stays under 20 MiB.
  std::string jpeg;
  auto noisy = picture(w, h, 48);
  for (int quality = 100; quality >= 50 && jpeg.empty(); quality -= 2) {
    tjhandle t = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(t, noisy.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, quality, 0);
    if (size <= static_cast<unsigned long>(wl::sharing::kThumbnailSourceLimit)) jpeg.assign(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(t);
  }
  std::ofstream(dir + "/photo.jpg", std::ios::binary) << jpeg;

  auto rgb = picture(w, h, 6);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGB;
  png_image_write_to_file(&image, (dir + "/picture.png").c_str(), 0, rgb.data(), 0, nullptr);

  double j = medianMs(dir + "/photo.jpg", rounds), p = medianMs(dir + "/picture.png", rounds);
  std::printf("JPEG 4000 x 3000, %.1f MiB: %.0f ms\n", jpeg.size() / 1048576.0, j);
  std::printf("PNG 4000 x 3000, %.1f MiB: %.0f ms\n", std::filesystem::file_size(dir + "/picture.png") / 1048576.0, p);
  std::filesystem::remove_all(dir);
  return j < 0 || p < 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc >= 3) {
    unsigned threads = 2;
    if (argc >= 5 && std::string(argv[3]) == "--threads") threads = static_cast<unsigned>(std::stoul(argv[4]));
    return serve(argv[2], threads);
  }
  if (mode == "thumbnails") {
    int rounds = argc >= 4 && std::string(argv[2]) == "--rounds" ? std::stoi(argv[3]) : 5;
    return thumbnails(rounds);
  }
  std::fprintf(stderr, "usage: %s serve <file> [--threads N] | thumbnails [--rounds N]\n", argv[0]);
  return 2;
}
