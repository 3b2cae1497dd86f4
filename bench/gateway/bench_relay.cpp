// The least a reverse proxy can do on this machine, as a reference for the gateway's figures: each
// visitor connection gets an origin connection of its own, and the bytes go from one to the other
// unread (no parsing, no headers, no authentication, no pool). Its cost per request is the system
// calls and TCP work that every proxy pays: one read and one write each way, plus its share of
// epoll_wait. Nothing here is fit to serve anyone: it is a bench program only.
//
// Usage: bench_relay ORIGIN_HOST:PORT [--threads N]. Prints "127.0.0.1:PORT" once it listens.
// Each thread has its own epoll and its own listener on that port (SO_REUSEPORT), level-triggered,
// one read per readiness event.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

sockaddr_in origin{};

// One direction of a pair: bytes read from `from` that `to` did not take yet.
struct End {
  int fd = -1;
  End* peer = nullptr;
  std::string pending;  // for the peer, when its send buffer was full
  bool reading = true;
  bool closed = false;  // deleted after the events at hand, which may still name it
};

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void watch(int ep, End* e, int op) {
  epoll_event ev{};
  ev.events = (e->reading ? uint32_t{EPOLLIN} : 0u) | (e->pending.empty() ? 0u : uint32_t{EPOLLOUT});
  ev.data.ptr = e;
  epoll_ctl(ep, op, e->fd, &ev);
}

void closePair(End* e, std::vector<End*>& dead) {
  for (End* x : {e, e->peer}) {
    close(x->fd);
    x->closed = true;
    dead.push_back(x);
  }
}

// Sends what it can of data to e; the rest waits in e->pending, and e's peer stops being read
// until e takes it.
void sendTo(int ep, End* e, const char* data, size_t size) {
  if (e->pending.empty()) {
    ssize_t n = send(e->fd, data, size, MSG_NOSIGNAL);
    if (n < 0) n = (errno == EAGAIN) ? 0 : -1;
    if (n < 0) return;  // the read side sees the error
    data += n;
    size -= static_cast<size_t>(n);
  }
  if (size == 0) return;
  e->pending.append(data, size);
  e->peer->reading = false;
  watch(ep, e->peer, EPOLL_CTL_MOD);
  watch(ep, e, EPOLL_CTL_MOD);
}

void serve(int listener) {
  int ep = epoll_create1(0);
  if (ep < 0) die("epoll_create1");
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = nullptr;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);
  std::vector<char> buffer(16384);
  epoll_event events[128];
  std::vector<End*> dead;
  for (;;) {
    for (End* x : dead) delete x;
    dead.clear();
    int n = epoll_wait(ep, events, 128, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      auto* e = static_cast<End*>(events[i].data.ptr);
      if (e && e->closed) continue;
      if (!e) {
        int v = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (v < 0) continue;
        int o = socket(AF_INET, SOCK_STREAM, 0);
        // A blocking connect on loopback: done at once, then the socket is made non-blocking.
        if (o < 0 || connect(o, reinterpret_cast<sockaddr*>(&origin), sizeof origin) != 0) {
          if (o >= 0) close(o);
          close(v);
          continue;
        }
        fcntl(o, F_SETFL, fcntl(o, F_GETFL) | O_NONBLOCK);
        setNoDelay(v);
        setNoDelay(o);
        auto* a = new End{v};
        auto* b = new End{o};
        a->peer = b;
        b->peer = a;
        watch(ep, a, EPOLL_CTL_ADD);
        watch(ep, b, EPOLL_CTL_ADD);
        continue;
      }
      if (events[i].events & EPOLLOUT) {
        ssize_t w = send(e->fd, e->pending.data(), e->pending.size(), MSG_NOSIGNAL);
        if (w > 0) e->pending.erase(0, static_cast<size_t>(w));
        if (e->pending.empty()) {
          e->peer->reading = true;
          watch(ep, e->peer, EPOLL_CTL_MOD);
          watch(ep, e, EPOLL_CTL_MOD);
        }
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t r = recv(e->fd, buffer.data(), buffer.size(), 0);
        if (r < 0 && errno == EAGAIN) continue;
        if (r <= 0) {
          closePair(e, dead);
          continue;
        }
        sendTo(ep, e->peer, buffer.data(), static_cast<size_t>(r));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_relay ORIGIN_HOST:PORT [--threads N]\n");
    return 2;
  }
  std::string target = argv[1];
  if (target.rfind("http://", 0) == 0) target.erase(0, 7);
  while (!target.empty() && target.back() == '/') target.pop_back();
  auto colon = target.rfind(':');
  if (colon == std::string::npos) die("origin");
  origin.sin_family = AF_INET;
  origin.sin_port = htons(static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1)));
  if (inet_pton(AF_INET, target.substr(0, colon).c_str(), &origin.sin_addr) != 1) die("origin address");
  int threads = 2;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);

  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> listeners;
  for (int t = 0; t < threads; ++t) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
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
