// Raw HTTP over a loopback socket, for requests no well-behaved client would send: the bytes go
// out as given and everything the server sends back is kept, up to its close.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace wl::test {

struct RawAnswer {
  std::string text;     // every byte received
  bool closed = false;  // the server closed the connection before the deadline
  bool timedOut = false;

  int status() const;  // of the first answer; 0 when none arrived
  // A field of the first answer's head (name without regard to case); empty when missing.
  std::string header(std::string_view name) const;
  int answers() const;  // status lines received
};

// A connected socket to 127.0.0.1:port (blocking), or -1.
int connectLoopback(int port);
// Sends all of `bytes`; false when the server closed before taking them.
bool sendAll(int fd, std::string_view bytes);
// Reads until the server closes or `deadline` passes; with `untilAnswer`, stops once one whole
// answer with a Content-Length has arrived.
RawAnswer readAnswer(int fd, std::chrono::milliseconds deadline, bool untilAnswer = false);
// Connects, sends the request and reads until the close (or the deadline).
RawAnswer rawExchange(int port, std::string_view request,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace wl::test
