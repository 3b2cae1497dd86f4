// A D-Bus service played by a test on the private session bus of with-display: its own
// connection and main loop on a thread of its own, objects registered from introspection XML, and
// a well-known name owned once everything is in place. The fakes of logind, the ScreenCast portal
// and the tray's StatusNotifierWatcher are built on it.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace wl::test {

class BusService {
 public:
  // Called on the service's thread for every method call on a registered object.
  using MethodHandler = std::function<void(const char* sender, const char* path, const char* interface,
                                           const char* method, GVariant* params, GDBusMethodInvocation* call)>;
  // Called on the service's thread for a property read; returns a new (floating) value, or null
  // for an unknown property.
  using PropertyGetter = std::function<GVariant*(const char* path, const char* interface, const char* property)>;

  struct Object {
    std::string path, interface;  // the interface is one of the XML's
  };

  // Connects to the bus in DBUS_SESSION_BUS_ADDRESS; ok() is false when there is none or the name
  // is taken.
  BusService(std::string name, std::string xml, std::vector<Object> objects, MethodHandler onCall,
             PropertyGetter onGet = {});
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  bool ok() const { return ready_ && owned_; }
  // The service's connection, for emitting signals from a handler (the service's thread).
  GDBusConnection* connection() const { return conn_; }
  // Runs `work` on the service's thread and waits for it.
  void invoke(const std::function<void()>& work);

 private:
  static void dispatch(GDBusConnection*, const char* sender, const char* path, const char* interface,
                       const char* method, GVariant* params, GDBusMethodInvocation* call, gpointer self);
  static GVariant* property(GDBusConnection*, const char* sender, const char* path, const char* interface,
                            const char* name, GError** error, gpointer self);
  void serve(const std::string& address);

  std::string name_, xml_;
  std::vector<Object> objects_;
  MethodHandler onCall_;
  PropertyGetter onGet_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ready_{false}, owned_{false}, failed_{false};
};

// Points GIO's system bus at the private session bus, before anything asks for the system bus
// (GIO reads its address once), so that a fake system service is never the machine's real one.
void useSessionBusAsSystemBus();

}  // namespace wl::test
