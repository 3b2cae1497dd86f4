/*
 * Serves a fixed map of pages over loopback HTTP from one background thread. The constructor has
 * the socket listening and the port known before it starts the thread, so a URL can be used as
 * soon as the object exists. The thread takes one connection at a time, reads the request's head,
 * answers and closes; the destructor stops it through a flag.
 */
#include "native/linux/page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace wl::test {

PageServer::PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("page server");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  stop_ = true;
  // The thread still polls fd_ until it ends, so the join comes before the close.
  thread_.join();
  ::close(fd_);
}

void PageServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Wakes at least every 50 ms while idle, so that stop_ is noticed without a connection.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      // A client that sends nothing for two seconds is answered with what has arrived so far.
      if (::poll(&q, 1, 2000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    // "GET /a?x=1 HTTP/1.1" has its spaces at 3 and 10, giving "/a?x=1" and then "/a" without the
    // query. A request without a space gives an empty path.
    auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    auto it = pages_.find(path);
    std::string body = it == pages_.end() ? "not found" : it->second;
    std::string head = std::string("HTTP/1.1 ") + (it == pages_.end() ? "404 Not Found" : "200 OK") +
                       "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    std::string out = head + body;
    std::size_t done = 0;
    // write may take only part of the data, so the rest is sent from where it stopped.
    while (done < out.size()) {
      ssize_t n = ::write(c, out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace wl::test
