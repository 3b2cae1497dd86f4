/*
 * Opens a loopback TCP connection, writes a request's bytes unchanged and gathers the reply in a
 * RawAnswer, whose methods search the raw text. rawExchange runs the whole path and closes the
 * socket; a caller that uses connectLoopback, sendAll and readAnswer itself must close the
 * descriptor.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"

namespace wl::test {

int RawAnswer::status() const {
  // Twelve bytes are the shortest text that holds the code: in "HTTP/1.1 404" it takes offsets 9
  // to 11.
  if (!text.starts_with("HTTP/1.") || text.size() < 12) return 0;
  return std::atoi(text.substr(9, 3).c_str());
}

std::string RawAnswer::header(std::string_view name) const {
  // Without a blank line find gives npos and the whole text counts as the head.
  std::string_view head = std::string_view(text).substr(0, text.find("\r\n\r\n"));
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name))
      return std::string(trimView(line.substr(colon + 1)));
    pos = next;
  }
  return {};
}

int RawAnswer::answers() const {
  int n = 0;
  for (std::size_t pos = text.find("HTTP/1."); pos != std::string::npos; pos = text.find("HTTP/1.", pos + 1))
    if (pos == 0 || text.compare(pos - 2, 2, "\r\n") == 0) ++n;
  return n;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the test
    // program.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {
// One whole answer has arrived: its head and as many body bytes as its Content-Length says.
bool wholeAnswer(const RawAnswer& a) {
  auto end = a.text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string len = a.header("Content-Length");
  // Without a Content-Length no answer counts as whole, and readAnswer goes on to the close or the
  // deadline. With the head ending at offset 40 and a length of 5, 49 bytes are needed.
  return !len.empty() && a.text.size() >= end + 4 + std::strtoull(len.c_str(), nullptr, 10);
}
}  // namespace

RawAnswer readAnswer(int fd, std::chrono::milliseconds deadline, bool untilAnswer) {
  RawAnswer a;
  auto until = std::chrono::steady_clock::now() + deadline;
  char buf[16384];
  for (;;) {
    if (untilAnswer && wholeAnswer(a)) return a;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      a.timedOut = true;
      return a;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // The time is up: the check at the top of the loop sets timedOut.
    if (r == 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // an orderly close, or a reset
      a.closed = true;
      return a;
    }
    a.text.append(buf, static_cast<std::size_t>(n));
  }
}

RawAnswer rawExchange(int port, std::string_view request, std::chrono::milliseconds deadline) {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  sendAll(fd, request);  // a server that refuses early may close before taking every byte
  RawAnswer a = readAnswer(fd, deadline);
  ::close(fd);
  return a;
}

}  // namespace wl::test
