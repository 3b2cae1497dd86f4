// The least a reverse proxy can do on this machine, as a reference for the gateway's figures: each
// visitor connection gets an origin connection of its own, and the bytes go from one to the other
// unread (no parsing, no headers, no authentication, no pool). Its cost per request is the system
// calls and TCP work that every proxy pays: one read and one write each way, plus its share of
// epoll_wait. Nothing here is fit to serve anyone: it is a bench program only.
//
// Usage: bench_relay ORIGIN_HOST:PORT [--threads N]. Prints "127.0.0.1:PORT" once it listens.
// Each thread has its own epoll and its own listener on that port (SO_REUSEPORT), level-triggered,
// one read per readiness event.
#include <cerrno>
#include <string>
#include <vector>

#include "bench_net.hpp"

namespace {

using namespace bench;

sockaddr_in origin{};

// One direction of a pair: bytes read from `from` that `to` did not take yet.
struct End {
  int fd = -1;
  End* peer = nullptr;
  std::string pending;  // for the peer, when its send buffer was full
  bool reading = true;
  bool closed = false;  // deleted after the events at hand, which may still name it
};

void watch(int ep, End* e, int op) {
  bench::watch(ep, op, e->fd, (e->reading ? uint32_t{EPOLLIN} : 0u) | (e->pending.empty() ? 0u : uint32_t{EPOLLOUT}), e);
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
  int ep = loopFor(listener);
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
        int o = dialOrigin(origin);
        if (o < 0) {
          close(v);
          continue;
        }
        setNoDelay(v);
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
  origin = parseTarget(argv[1]).address;
  runListeners(threadsOption(argc, argv), serve);
}
