// What the gateway bench's reference proxies (bench_relay, bench_lean) share: their command line,
// the dial to the origin, the epoll registration, and a listener and event loop thread per worker.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bench {

[[noreturn]] inline void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

inline void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The origin of "[http://]HOST:PORT[/]": its address, and HOST:PORT as the Host field gives it.
struct Target {
  sockaddr_in address{};
  std::string authority;
};
inline Target parseTarget(std::string text) {
  if (text.rfind("http://", 0) == 0) text.erase(0, 7);
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto colon = text.rfind(':');
  if (colon == std::string::npos) die("origin");
  Target t;
  t.address.sin_family = AF_INET;
  t.address.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &t.address.sin_addr) != 1) die("origin address");
  t.authority = text;
  return t;
}

// The value of --threads, or 2.
inline int threadsOption(int argc, char** argv) {
  int threads = 2;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  return threads;
}

// A connection to the origin, or -1: a blocking connect on loopback (done at once), then the
// socket is made non-blocking.
inline int dialOrigin(const sockaddr_in& origin) {
  int o = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (o < 0) return -1;
  if (connect(o, reinterpret_cast<const sockaddr*>(&origin), sizeof origin) != 0) {
    close(o);
    return -1;
  }
  fcntl(o, F_SETFL, fcntl(o, F_GETFL) | O_NONBLOCK);
  setNoDelay(o);
  return o;
}

inline void watch(int ep, int op, int fd, uint32_t events, void* data) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = data;
  epoll_ctl(ep, op, fd, &ev);
}

// Listens on 127.0.0.1 with one listener per thread on the same port (SO_REUSEPORT, so that the
// kernel spreads the connections), prints "127.0.0.1:PORT", and runs serve(listener) on a thread
// of its own for each, until they end.
inline void runListeners(int threads, void (*serve)(int listener)) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> listeners;
  for (int t = 0; t < threads; ++t) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) die("bind");
    socklen_t len = sizeof at;
    getsockname(l, reinterpret_cast<sockaddr*>(&at), &len);  // the others take the same port
    if (listen(l, 4096) != 0) die("listen");
    listeners.push_back(l);
  }
  std::printf("127.0.0.1:%u\n", ntohs(at.sin_port));
  std::fflush(stdout);
  std::vector<std::thread> running;
  for (int l : listeners) running.emplace_back(serve, l);
  for (auto& t : running) t.join();
}

// An epoll instance that reports the listener with a null pointer.
inline int loopFor(int listener) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  watch(ep, EPOLL_CTL_ADD, listener, EPOLLIN, nullptr);
  return ep;
}

}  // namespace bench
