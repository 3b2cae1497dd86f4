/*
 * Keeps the system from sleeping while anything is being shared, by holding a logind inhibitor
 * descriptor. A worker thread polls the running names and the enabled callback each period, words
 * a reason from them, and holds or releases to match. Destruction stops and joins that thread,
 * which releases on its way out.
 */
#include "native/linux/inhibit.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace wl::desktop {

std::string inhibitReason(const std::vector<std::string>& running) {
  if (running.empty()) return "Wayloft is sharing";
  std::string names;
  std::size_t shown = std::min<std::size_t>(running.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    // Three names join as "a, b and c"; with five, the third still gets a comma because "and 2
    // more" follows.
    if (i > 0) names += i + 1 == shown && running.size() <= 3 ? " and " : ", ";
    names += "\u201c" + running[i] + "\u201d";
  }
  if (running.size() > 3) names += " and " + std::to_string(running.size() - 3) + " more";
  return "Wayloft is sharing " + names;
}

// On failure any earlier descriptor and reason stay in place, and the loop tries again next
// period.
bool SleepInhibitor::hold(const std::string& why) {
  if (fd_ >= 0 && why == why_) return true;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", "Wayloft", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &err);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&err);
    return false;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // The reply holds an index into the list; the get duplicates that descriptor, so it outlives the
  // list and must be closed here.
  int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) return false;
  release();  // the new one is held: now the old one may go
  fd_ = fd;
  why_ = why;
  return true;
}

void SleepInhibitor::release() {
  if (fd_ >= 0) ::close(fd_);  // logind drops the inhibitor when its last descriptor closes
  fd_ = -1;
  why_.clear();
}

KeepAwake::KeepAwake(std::function<std::vector<std::string>()> running, std::function<bool()> enabled,
                     std::chrono::milliseconds period)
    : running_(std::move(running)), enabled_(std::move(enabled)), period_(period), thread_([this] { loop(); }) {}

KeepAwake::~KeepAwake() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void KeepAwake::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // The callbacks and the bus call can block, so they run without the mutex the destructor needs
    // to set stop_.
    lock.unlock();
    auto names = running_();
    if (!names.empty() && enabled_()) inhibitor_.hold(inhibitReason(names));
    else inhibitor_.release();
    lock.lock();
    wake_.wait_for(lock, period_, [this] { return stop_; });
  }
  inhibitor_.release();
}

}  // namespace wl::desktop
