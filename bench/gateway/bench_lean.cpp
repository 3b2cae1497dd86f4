// A lean HTTP/1.1 reverse proxy on plain epoll callbacks, as a reference for the gateway's figures:
// the header work the gateway does on a small kept-alive request, with none of its machinery. The
// visitor's request head is read (every field line checked: a name without spaces or control
// bytes, a value without control bytes), the hop-by-hop and forwarding fields are left out, Host becomes the
// origin's and the X-Forwarded-* fields are added; the origin's answer head is read the same way,
// its Content-Length taken for the framing and its Cache-Control replaced. Origin connections come
// from a LIFO pool per thread. Each thread has its own epoll and listener (SO_REUSEPORT),
// level-triggered, one read per readiness event.
//
// It knows only what the bench sends: bodiless requests, answers framed by Content-Length, one
// request at a time per connection, writes the kernel takes whole. Nothing here is fit to serve
// anyone: it is a bench program only.
//
// Usage: bench_lean ORIGIN_HOST:PORT [--threads N]. Prints "127.0.0.1:PORT" once it listens.
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_net.hpp"

using namespace bench;

static sockaddr_in origin{};
static std::string originAuthority;

struct Origin;
// What an epoll event names: a connection of either side.
struct Item {
  bool isOrigin;
  int fd;
};
// A visitor's connection: the bytes of its request so far, and the origin connection of the
// request in flight.
struct Visitor : Item {
  std::string in;
  Origin* o = nullptr;
};
// An origin connection: the visitor whose answer it carries, the answer's head so far, and the
// body bytes still to come once the head went on.
struct Origin : Item {
  Visitor* v = nullptr;
  std::string in;
  bool headDone = false;
  long need = 0;
};

// a equals b in any letter case (enough for the field names compared here).
static bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}
static bool hopByHop(std::string_view n) {
  return ieq(n, "connection") || ieq(n, "keep-alive") || ieq(n, "proxy-connection") || ieq(n, "te") ||
         ieq(n, "trailer") || ieq(n, "transfer-encoding") || ieq(n, "upgrade") || ieq(n, "proxy-authorization") ||
         ieq(n, "proxy-authenticate");
}
// Without the whitespace around a field value.
static std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(name, value, line) for each field line of head from `from` on, up to the blank line;
// false when a line is not a field line.
template <class F>
static bool fields(std::string_view head, size_t from, F&& f) {
  size_t i = from;
  while (i < head.size()) {
    size_t eol = head.find("\r\n", i);
    if (eol == std::string_view::npos || eol == i) break;
    std::string_view line = head.substr(i, eol - i);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t k = 0; k < colon; ++k) {
      unsigned char c = static_cast<unsigned char>(line[k]);
      if (c <= ' ' || c >= 0x7f) return false;
    }
    for (size_t k = colon + 1; k < line.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(line[k]);
      if ((c < ' ' && c != '\t') || c == 0x7f) return false;
    }
    f(line.substr(0, colon), trim(line.substr(colon + 1)), head.substr(i, eol + 2 - i));
    i = eol + 2;
  }
  return true;
}

static Origin* dial(int ep) {
  int o = dialOrigin(origin);
  if (o < 0) die("connect");
  auto* x = new Origin;
  x->isOrigin = true;
  x->fd = o;
  watch(ep, EPOLL_CTL_ADD, o, EPOLLIN, x);
  return x;
}

static void serve(int listener) {
  int ep = loopFor(listener);
  std::vector<Origin*> idle;
  char buf[16384];
  std::string out;
  epoll_event events[128];
  for (;;) {
    int n = epoll_wait(ep, events, 128, -1);
    for (int i = 0; i < n; ++i) {
      auto* it = static_cast<Item*>(events[i].data.ptr);
      if (!it) {
        int v = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (v < 0) continue;
        setNoDelay(v);
        auto* x = new Visitor;
        x->isOrigin = false;
        x->fd = v;
        watch(ep, EPOLL_CTL_ADD, v, EPOLLIN, x);
        continue;
      }
      ssize_t r = recv(it->fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, it->fd, nullptr);
        close(it->fd);
        continue;
      }
      if (!it->isOrigin) {
        auto* v = static_cast<Visitor*>(it);
        v->in.append(buf, static_cast<size_t>(r));
        size_t end = v->in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::string_view head(v->in.data(), end + 4);
        size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) {
          close(v->fd);
          continue;
        }
        std::string_view host, ip;
        out.clear();
        out.append(line.substr(0, sp1)).append(" ").append(line.substr(sp1 + 1, sp2 - sp1 - 1));
        out.append(" HTTP/1.1\r\nHost: ").append(originAuthority).append("\r\n");
        bool ok = fields(head, eol + 2, [&](std::string_view name, std::string_view value, std::string_view whole) {
          if (ieq(name, "host")) {
            if (host.empty()) host = value;
            return;
          }
          if (ieq(name, "cf-connecting-ip")) ip = value;
          if (hopByHop(name) || ieq(name, "forwarded") || ieq(name, "x-forwarded-for") ||
              ieq(name, "x-forwarded-host") || ieq(name, "x-forwarded-proto"))
            return;
          out.append(whole);
        });
        if (!ok) {
          close(v->fd);
          continue;
        }
        if (!ip.empty()) out.append("X-Forwarded-For: ").append(ip).append("\r\n");
        out.append("X-Forwarded-Host: ").append(host).append("\r\nX-Forwarded-Proto: https\r\n\r\n");
        v->in.erase(0, end + 4);
        if (!v->o) {
          if (!idle.empty()) {
            v->o = idle.back();
            idle.pop_back();
          } else {
            v->o = dial(ep);
          }
        }
        v->o->v = v;
        v->o->headDone = false;
        v->o->in.clear();
        send(v->o->fd, out.data(), out.size(), MSG_NOSIGNAL);
      } else {
        auto* o = static_cast<Origin*>(it);
        Visitor* v = o->v;
        if (!v) continue;
        if (o->headDone) {
          send(v->fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
          o->need -= r;
        } else {
          o->in.append(buf, static_cast<size_t>(r));
          size_t end = o->in.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          std::string_view head(o->in.data(), end + 4);
          size_t eol = head.find("\r\n");
          out.clear();
          out.append(head.substr(0, eol + 2));
          long len = -1;
          fields(head, eol + 2, [&](std::string_view name, std::string_view value, std::string_view whole) {
            if (ieq(name, "content-length")) len = atol(std::string(value).c_str());
            if (hopByHop(name) || ieq(name, "cache-control")) return;
            out.append(whole);
          });
          out.append("Cache-Control: private, no-store\r\n\r\n");
          size_t body = o->in.size() - end - 4;
          iovec iov[2] = {{out.data(), out.size()}, {o->in.data() + end + 4, body}};
          msghdr m{};
          m.msg_iov = iov;
          m.msg_iovlen = 2;
          sendmsg(v->fd, &m, MSG_NOSIGNAL);
          o->headDone = true;
          o->need = len - static_cast<long>(body);
        }
        if (o->need <= 0) {
          v->o = nullptr;
          o->v = nullptr;
          idle.push_back(o);
        }
      }
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_lean ORIGIN_HOST:PORT [--threads N]\n");
    return 2;
  }
  Target target = parseTarget(argv[1]);
  origin = target.address;
  originAuthority = target.authority;
  runListeners(threadsOption(argc, argv), serve);
}
