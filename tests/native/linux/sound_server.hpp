// A PulseAudio daemon of the test's own, reached only through a socket in the test's folder: its
// default sink is a null sink ("tone") into which a player sends a sine of a known frequency, so
// the sink's monitor source carries that tone. This process's PulseAudio clients (the capture's
// pulsesrc) find the daemon through PULSE_SERVER.
#pragma once

#include <memory>
#include <string>

#include "core/process.hpp"

namespace wl::test {

class SoundServer {
 public:
  SoundServer(const std::string& folder, int frequency);
  ~SoundServer();  // ends the player and the daemon
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:

  std::string error_;
  std::unique_ptr<Process> daemon_, player_;
};

}  // namespace wl::test
