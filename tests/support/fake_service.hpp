// A fake service among the built fake programs (tests/fakes) that prints "PORT <n>" as its first
// line once it listens on that loopback port. It is killed when the object ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace wl::test {

class FakeService {
 public:
  // Starts the fake program `name` with `args`; throws when it does not come up.
  FakeService(const std::string& name, const std::vector<std::string>& args);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

}  // namespace wl::test
