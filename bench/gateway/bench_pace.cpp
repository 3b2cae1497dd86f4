// A load at a fixed request rate, for latencies at equal load: wrk keeps every connection busy, so
// a faster server is also sent more requests, and its latencies are those of a fuller pipeline
// (and of a busier origin behind it). This client sends each connection's requests on a fixed
// schedule instead, RATE a second over all connections, and measures each request's latency from
// the moment it was due, not from when it could be sent: a late answer delays the requests behind
// it on its connection, and that wait is counted (as wrk2 does).
//
//   bench_pace http://HOST:PORT/PATH --rate R [--duration S] [--warmup S] [--connections C]
//              [--threads T] [-H "Name: value"]...
//
// Prints "<requests/s> <p50 ms> <p90 ms> <p99 ms> <p99.9 ms>" over the requests due after the
// warm-up; exits 1 on a failed connection or an answer other than 2xx.
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_net.hpp"

namespace {

using Nanos = std::int64_t;

Nanos now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return Nanos{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Latencies in microseconds, one bucket each up to 1 s (the last holds all above).
constexpr std::size_t kBuckets = 1'000'000;

struct Options {
  bench::Target target;
  std::string path = "/";
  double rate = 0;
  double duration = 10, warmup = 1;
  int connections = 64, threads = 4;
  std::vector<std::string> headers;
};

struct Client {
  int fd = -1;
  Nanos due = 0;        // when its next request is due
  Nanos sentDue = -1;   // when the request in flight was due, or -1
  std::string in;
};

struct Result {
  std::vector<std::uint32_t> histogram = std::vector<std::uint32_t>(kBuckets + 1);
  std::uint64_t counted = 0;
  bool failed = false;
};

// The answer's length in bytes once its head is in `in`, or 0 while it is not.
std::size_t answerSize(const std::string& in, bool& bad) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  if (in.compare(0, 9, "HTTP/1.1 ") != 0 || in[9] != '2') bad = true;
  std::size_t length = 0;
  for (std::size_t line = in.find("\r\n") + 2; line < end;) {
    const std::size_t next = in.find("\r\n", line);
    constexpr std::string_view kName = "content-length:";
    if (next - line > kName.size() &&
        std::equal(kName.begin(), kName.end(), in.begin() + static_cast<std::ptrdiff_t>(line),
                   [](char a, char b) { return a == (b | 0x20) || a == b; }))
      length = std::strtoull(in.c_str() + line + kName.size(), nullptr, 10);
    line = next + 2;
  }
  return end + 4 + length;
}

void run(const Options& o, int index, Nanos start, Result& result) {
  const std::string request = [&] {
    std::string r = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.target.authority + "\r\n";
    for (const auto& h : o.headers) r += h + "\r\n";
    return r + "\r\n";
  }();
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> clients;
  for (int c = index; c < o.connections; c += o.threads) clients.push_back({});
  // Each connection sends every `interval`; their first requests spread over one interval.
  const Nanos interval = static_cast<Nanos>(1e9 * o.connections / o.rate);
  const Nanos counted = start + static_cast<Nanos>(o.warmup * 1e9);
  const Nanos stop = counted + static_cast<Nanos>(o.duration * 1e9);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    Client& c = clients[i];
    c.fd = bench::dialOrigin(o.target.address);
    if (c.fd < 0) {
      result.failed = true;
      return;
    }
    c.due = start + interval * static_cast<Nanos>(index + static_cast<int>(i) * o.threads) / o.connections;
    bench::watch(ep, EPOLL_CTL_ADD, c.fd, EPOLLIN, &c);
  }
  std::vector<epoll_event> events(clients.size());
  char buffer[65536];
  for (;;) {
    const Nanos t = now();
    if (t >= stop) break;
    Nanos next = stop;
    for (Client& c : clients) {
      if (c.sentDue >= 0) continue;
      if (c.due <= t) {
        if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          result.failed = true;
          return;
        }
        c.sentDue = c.due;
        c.due += interval;
      } else {
        next = std::min(next, c.due);
      }
    }
    const Nanos wait = std::max<Nanos>(0, next - now());
    const timespec timeout{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
    const int n = epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
    for (int e = 0; e < n; ++e) {
      Client& c = *static_cast<Client*>(events[e].data.ptr);
      const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        result.failed = true;
        return;
      }
      c.in.append(buffer, static_cast<std::size_t>(got));
      bool bad = false;
      const std::size_t size = answerSize(c.in, bad);
      if (bad || c.sentDue < 0) {
        result.failed = true;
        return;
      }
      if (size == 0 || c.in.size() < size) continue;
      c.in.erase(0, size);
      const Nanos done = now();
      if (c.sentDue >= counted && c.sentDue < stop) {
        ++result.histogram[std::min<std::size_t>(kBuckets, static_cast<std::size_t>((done - c.sentDue) / 1000))];
        ++result.counted;
      }
      c.sentDue = -1;
    }
  }
  for (Client& c : clients) close(c.fd);
  close(ep);
}

double seconds(const char* text) { return std::atof(text); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_pace http://HOST:PORT/PATH --rate R [--duration S] [--warmup S] "
                         "[--connections C] [--threads T] [-H 'Name: value']...\n");
    return 2;
  }
  Options o;
  std::string url = argv[1];
  if (url.rfind("http://", 0) == 0) url.erase(0, 7);
  if (auto slash = url.find('/'); slash != std::string::npos) {
    o.path = url.substr(slash);
    url.erase(slash);
  }
  o.target = bench::parseTarget(url);
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--rate") o.rate = std::atof(argv[i + 1]);
    else if (flag == "--duration") o.duration = seconds(argv[i + 1]);
    else if (flag == "--warmup") o.warmup = seconds(argv[i + 1]);
    else if (flag == "--connections") o.connections = std::atoi(argv[i + 1]);
    else if (flag == "--threads") o.threads = std::atoi(argv[i + 1]);
    else if (flag == "-H") o.headers.emplace_back(argv[i + 1]);
    else {
      std::fprintf(stderr, "bench_pace: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (o.rate <= 0 || o.connections < 1 || o.threads < 1 || o.duration <= 0) {
    std::fprintf(stderr, "bench_pace: --rate, --connections, --threads and --duration must be positive\n");
    return 2;
  }
  o.threads = std::min(o.threads, o.connections);
  std::vector<Result> results(static_cast<std::size_t>(o.threads));
  const Nanos start = now() + 100'000'000;  // every thread dials before the first request is due
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) threads.emplace_back(run, std::cref(o), t, start, std::ref(results[static_cast<std::size_t>(t)]));
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all(kBuckets + 1);
  std::uint64_t total = 0;
  for (const Result& r : results) {
    if (r.failed) {
      std::fprintf(stderr, "bench_pace: a connection failed or an answer was not 2xx\n");
      return 1;
    }
    for (std::size_t b = 0; b <= kBuckets; ++b) all[b] += r.histogram[b];
    total += r.counted;
  }
  if (total == 0) {
    std::fprintf(stderr, "bench_pace: no answers\n");
    return 1;
  }
  // The latency (ms) below which the share q of the requests finished.
  auto quantile = [&](double q) {
    const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total - 1));
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b <= kBuckets; ++b) {
      seen += all[b];
      if (seen > rank) return (static_cast<double>(b) + 0.5) / 1000;
    }
    return static_cast<double>(kBuckets) / 1000;
  };
  std::printf("%.0f %.3f %.3f %.3f %.3f\n", static_cast<double>(total) / o.duration, quantile(0.5), quantile(0.9),
              quantile(0.99), quantile(0.999));
  return 0;
}
