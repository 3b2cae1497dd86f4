/*
 * Runs a small D-Bus service on a thread of its own, with its own GLib main context and private
 * bus connection. The constructor starts the thread and waits until set-up has ended either way;
 * then the loop hands incoming method calls and property reads to the caller's handlers, so these
 * run on the service's thread. Other threads get work onto it through the same context, and the
 * destructor ends the loop that way before joining.
 */
#include "native/linux/bus_service.hpp"

#include <cstdlib>
#include <future>

#include "support/sandbox.hpp"

namespace wl::test {

BusService::BusService(std::string name, std::string xml, std::vector<Object> objects, MethodHandler onCall,
                       PropertyGetter onGet)
    : name_(std::move(name)), xml_(std::move(xml)), objects_(std::move(objects)), onCall_(std::move(onCall)),
      onGet_(std::move(onGet)) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a session bus no thread starts and loop_ stays null, which the destructor takes as
  // nothing to undo.
  if (address == nullptr) return;
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this, addr = std::string(address)] { serve(addr); });
  waitFor([this] { return ready_.load() || failed_.load(); });
}

BusService::~BusService() {
  if (loop_ == nullptr) return;
  // Queued on the context, the quit also takes effect when the thread has not yet entered
  // g_main_loop_run; a direct quit before that would be lost.
  g_main_context_invoke(context_, +[](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void BusService::serve(const std::string& address) {
  // GDBus delivers calls to the context that is the thread's default when an object is registered,
  // so this has to come before the registrations.
  g_main_context_push_thread_default(context_);
  conn_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  GDBusNodeInfo* info = conn_ == nullptr ? nullptr : g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
  if (info == nullptr) {
    failed_ = true;
  } else {
    static const GDBusInterfaceVTable vtable = {&BusService::dispatch, &BusService::property, nullptr, {}};
    bool registered = true;
    for (const auto& o : objects_) {
      GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(info, o.interface.c_str());
      // The first interface missing from the XML, or refused registration, leaves registered false
      // and skips the remaining objects.
      registered = registered && iface != nullptr &&
                   g_dbus_connection_register_object(conn_, o.path.c_str(), iface, &vtable, this, nullptr, nullptr) != 0;
    }
    // Owned only once its objects answer: a client waiting for the name finds them in place.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", name_.c_str(), 4u /* DO_NOT_QUEUE */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 reply = 0;
    if (r != nullptr) {
      g_variant_get(r, "(u)", &reply);
      g_variant_unref(r);
    }
    // A name already taken gives reply 3, a failed call leaves 0; both make owned_ false, yet
    // ready_ still follows and the loop runs.
    owned_ = registered && reply == 1;  // PRIMARY_OWNER
    ready_ = true;
    g_main_loop_run(loop_);
  }
  if (info != nullptr) g_dbus_node_info_unref(info);
  if (conn_ != nullptr) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  g_main_context_pop_thread_default(context_);
}

void BusService::dispatch(GDBusConnection*, const char* sender, const char* path, const char* interface,
                          const char* method, GVariant* params, GDBusMethodInvocation* call, gpointer self) {
  static_cast<BusService*>(self)->onCall_(sender, path, interface, method, params, call);
}

GVariant* BusService::property(GDBusConnection*, const char*, const char* path, const char* interface,
                               const char* name, GError** error, gpointer self) {
  auto* s = static_cast<BusService*>(self);
  GVariant* v = s->onGet_ ? s->onGet_(path, interface, name) : nullptr;
  // GDBus needs an error set whenever a getter returns null, be it an absent getter or an unknown
  // name.
  if (v == nullptr)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s on %s", name, interface);
  return v;
}

// Blocks until the loop's thread has run the work, which is why the job can point to locals of
// this frame.
void BusService::invoke(const std::function<void()>& work) {
  std::promise<void> done;
  auto job = std::make_pair(&work, &done);
  g_main_context_invoke(context_, +[](gpointer p) -> gboolean {
    auto* j = static_cast<std::pair<const std::function<void()>*, std::promise<void>*>*>(p);
    (*j->first)();
    j->second->set_value();
    return G_SOURCE_REMOVE;
  }, &job);
  done.get_future().wait();
}

void useSessionBusAsSystemBus() {
  // Replaces a system address already set, and changes nothing without a session bus.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
}

}  // namespace wl::test
