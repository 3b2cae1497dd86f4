// The desktop's side of a tray item as a test plays it on the private bus: a StatusNotifierWatcher
// (org.kde.StatusNotifierWatcher) that items register with, and a host's look at a registered item
// and its menu, exported through com.canonical.dbusmenu.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/linux/bus_service.hpp"

namespace wl::test {

class StatusNotifierWatcher {
 public:
  struct Item {
    std::string busName, path;
  };

  StatusNotifierWatcher();
  bool ok() const { return bus_.ok(); }
  std::vector<Item> items();

 private:
  void call(const char* sender, const char* method, GVariant* params, GDBusMethodInvocation* inv);
  GVariant* property(const char* name);

  std::mutex mu_;
  std::vector<Item> items_;
  BusService bus_;  // last: it stops calling in before the items go
};

// A registered item as a host reads it, through a connection of its own (blocking calls: use it
// from a thread other than the item's main loop).
class TrayHost {
 public:
  struct Entry {
    int id = 0;
    std::string label;  // "-" for a separator
    bool enabled = true, visible = true;
  };

  explicit TrayHost(StatusNotifierWatcher::Item item);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // A property of org.kde.StatusNotifierItem as a string ("" when missing or not a string or path).
  std::string property(const std::string& name);
  // The top level of the item's menu, in order.
  std::vector<Entry> menu();
  // Clicks the menu entry with that label, as the host does when the user picks it; false when no
  // entry has it or the click could not be sent.
  bool click(const std::string& label);

 private:
  StatusNotifierWatcher::Item item_;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace wl::test
