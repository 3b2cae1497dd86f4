/*
 * Answers tray item registrations on the bus and then reads a registered item back as a panel
 * would. The watcher's bus callbacks lead into call, which stores each item under mu_ and
 * announces it by signal, and into property, which builds its answer from the same list. An Item
 * from that list is what a TrayHost is built from. The host opens its own connection, reads the
 * item's Menu property to find the menu object, fetches the layout from there and sends clicks
 * back to it.
 */
#include "native/linux/status_notifier.hpp"

#include <cstdlib>

namespace wl::test {

// The callbacks capture this and use mu_ and items_. Both are declared before bus_, so they are
// already constructed when the first call can come in.
StatusNotifierWatcher::StatusNotifierWatcher()
    : bus_("org.kde.StatusNotifierWatcher",
           "<node><interface name='org.kde.StatusNotifierWatcher'>"
           "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
           "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
           "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
           "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
           "<property name='ProtocolVersion' type='i' access='read'/>"
           "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
           "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
           "<signal name='StatusNotifierHostRegistered'/>"
           "</interface></node>",
           {{"/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"}},
           [this](const char* sender, const char*, const char*, const char* method, GVariant* params,
                  GDBusMethodInvocation* inv) { call(sender, method, params, inv); },
           [this](const char*, const char*, const char* name) { return property(name); }) {}

std::vector<StatusNotifierWatcher::Item> StatusNotifierWatcher::items() {
  // The caller gets a copy made under the lock, so it can walk the list while further items
  // register.
  std::lock_guard lock(mu_);
  return items_;
}

void StatusNotifierWatcher::call(const char* sender, const char* method, GVariant* params,
                                 GDBusMethodInvocation* inv) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* service = "";
    // The & in the format borrows the string from params, and Item makes its own copy. From sender
    // :1.42, the argument /org/x/Item gives bus name :1.42 with that path, while org.x.Item gives
    // that bus name with /StatusNotifierItem.
    g_variant_get(params, "(&s)", &service);
    // The item names itself by its object path (on the caller's connection) or by a bus name
    // (at the usual path).
    Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
    {
      // The lock covers only the insertion and is free again before the reply and the signal go
      // out. Whoever reacts to either finds the item already in the list.
      std::lock_guard lock(mu_);
      items_.push_back(item);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
    // No separator is needed, since the path's leading slash marks where the bus name ends:
    // :1.42/org/x/Item. The property lists items in the same form.
    std::string full = item.busName + item.path;
    g_dbus_connection_emit_signal(bus_.connection(), nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", full.c_str()), nullptr);
  } else {
    // Registering a host is acknowledged but changes nothing.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

GVariant* StatusNotifierWatcher::property(const char* name) {
  std::string n = name;
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);  // this test is the host
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  if (n == "RegisteredStatusNotifierItems") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(mu_);
    for (const auto& i : items_) g_variant_builder_add(&b, "s", (i.busName + i.path).c_str());
    return g_variant_builder_end(&b);
  }
  return nullptr;
}

TrayHost::TrayHost(StatusNotifierWatcher::Item item) : item_(std::move(item)) {
  // conn_ stays null when the variable is unset or the connection fails. The message bus flag
  // makes GDBus say Hello to the bus, without which it would have no unique name and could not
  // call the item.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

TrayHost::~TrayHost() {
  if (conn_ == nullptr) return;
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
}

std::string TrayHost::property(const std::string& name) {
  if (conn_ == nullptr) return "";
  // The call blocks for at most 5000 ms. An error, a timeout or a reply of another type all come
  // back as null.
  GVariant* r = g_dbus_connection_call_sync(conn_, item_.busName.c_str(), item_.path.c_str(),
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return "";
  GVariant* v = nullptr;
  // Unpacking with v hands out a new reference, so v and r are each released.
  g_variant_get(r, "(v)", &v);
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

std::vector<TrayHost::Entry> TrayHost::menu() {
  std::vector<Entry> entries;
  std::string path = property("Menu");
  if (path.empty()) return entries;
  const char* none[] = {nullptr};
  // Asks for the tree below item 0, the root, at any depth (-1), with an empty name list, which
  // means every property.
  GVariant* r = g_dbus_connection_call_sync(conn_, item_.busName.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                            "GetLayout", g_variant_new("(ii^as)", 0, -1, none),
                                            G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                            nullptr);
  if (r == nullptr) return entries;
  // The reply holds a revision and then the root node. A node is its id, its properties and its
  // children, hence index 1 here and index 2 for the children.
  GVariant* root = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant of its own and has to be unboxed before its fields can be
    // read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    // An application may omit properties that have their default value, so an entry without
    // enabled or visible keeps true for both.
    Entry e;
    GVariant* props = g_variant_get_child_value(child, 1);
    g_variant_get_child(child, 0, "i", &e.id);
    const char* s = nullptr;
    // s points into props, so the label is copied into the entry before props is released.
    if (g_variant_lookup(props, "type", "&s", &s) && std::string(s) == "separator")
      e.label = "-";
    else if (g_variant_lookup(props, "label", "&s", &s))
      e.label = s;
    // GLib writes a gboolean, which is as wide as an int; a bool passed here would be overrun.
    gboolean b;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
    if (g_variant_lookup(props, "visible", "b", &b)) e.visible = b;
    entries.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return entries;
}

bool TrayHost::click(const std::string& label) {
  // Without a connection the path is empty and so is the menu, so the loop never reaches the calls
  // that need conn_.
  std::string path = property("Menu");
  for (const auto& e : menu()) {
    // With duplicate labels the first entry in menu order gets the click.
    if (e.label != label) continue;
    // Sent as a panel sends it, without waiting: a click that quits the application may end it
    // before any answer goes out.
    g_dbus_connection_call(conn_, item_.busName.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    // The call above only queues the message. Flushing gets it onto the socket before the caller
    // can destroy this host and close the connection.
    return g_dbus_connection_flush_sync(conn_, nullptr, nullptr) != FALSE;
  }
  return false;
}

}  // namespace wl::test
