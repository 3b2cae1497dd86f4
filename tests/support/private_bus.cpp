/*
 * Starts a dbus-daemon child and takes the bus address from its first output line. When a portal
 * folder was given, it then starts the fake portal with that address in its environment and waits
 * for its READY line. A step that fails leaves its reason in error_ and ends the constructor
 * early.
 */
#include "support/private_bus.hpp"

#include <csignal>

#include "support/app_process.hpp"
#include "support/sandbox.hpp"

namespace wl::test {

namespace {

// The first line the child prints, or empty when it ends first.
std::string firstLine(Process& p) {
  LineReader reader(p.outputFd(), 4096);
  auto line = reader.next();
  return line ? *line : "";
}

}  // namespace

PrivateBus::PrivateBus(const std::string& portalDir) : wantPortal_(!portalDir.empty()) {
  ProcessOptions bus;
  // With --nofork the daemon stays the direct child, so ending daemon_ ends the bus itself.
  bus.args = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"};
  auto d = Process::spawn(bus);
  if (!d) {
    error_ = d.error().message;
    return;
  }
  daemon_ = std::move(*d);
  address_ = firstLine(*daemon_);
  if (address_.empty()) {
    error_ = "dbus-daemon printed no address";
    return;
  }
  if (!wantPortal_) return;
  ProcessOptions portal;
  portal.args = {fakeProgram("fake_portal")};
  portal.environment = environmentWith({"DBUS_SESSION_BUS_ADDRESS=" + address_, "WAYLOFT_FAKE_PORTAL_DIR=" + portalDir});
  auto p = Process::spawn(portal);
  if (!p) {
    error_ = p.error().message;
    return;
  }
  portal_ = std::move(*p);
  if (firstLine(*portal_) != "READY") {
    error_ = "the fake portal did not start";
    endChild(portal_);
  }
}

PrivateBus::~PrivateBus() {
  // The portal goes first, as it is a client of the bus.
  endChild(portal_);
  endChild(daemon_);
}

}  // namespace wl::test
