// A private D-Bus session bus for a test, with the fake desktop portal on it: dbus-daemon and
// tests/fakes/fake_portal as child processes, both ended with the object.
#pragma once

#include <memory>
#include <string>

#include "core/process.hpp"

namespace wl::test {

class PrivateBus {
 public:
  // Starts the bus, and the fake portal on it when `portalDir` is not empty (its answer and call
  // files live there). Check ok() before use.
  explicit PrivateBus(const std::string& portalDir = "");
  ~PrivateBus();
  bool ok() const { return !address_.empty() && (!wantPortal_ || portal_ != nullptr); }
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<Process> daemon_, portal_;
  std::string address_, error_;
  bool wantPortal_ = false;
};

}  // namespace wl::test
