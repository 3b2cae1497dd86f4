// A stand-in for the desktop's file chooser: the org.freedesktop.portal.FileChooser interface of
// xdg-desktop-portal on whatever session bus DBUS_SESSION_BUS_ADDRESS names (tests run a private
// one). OpenFile answers, as the real portal does, with a request object path and then a Response
// signal on it. What the "user" chooses comes from the file $WAYLOFT_FAKE_PORTAL_DIR/answer: a
// first line "ok" (followed by one URI per line) or "cancel"; without it the dialog stays open.
// Every call is appended to $WAYLOFT_FAKE_PORTAL_DIR/calls as one line: title, then each option
// as key=value, separated by tabs. Prints "READY" once the bus name is taken.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string dir() {
  const char* d = std::getenv("WAYLOFT_FAKE_PORTAL_DIR");
  return d ? d : ".";
}

const char* kIntrospection =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' name='parent_window' direction='in'/>"
    "<arg type='s' name='title' direction='in'/><arg type='a{sv}' name='options' direction='in'/>"
    "<arg type='o' name='handle' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

struct Pending {
  GDBusConnection* bus;
  std::string sender, path;
};

gboolean answer(gpointer data) {
  auto* p = static_cast<Pending*>(data);
  std::ifstream in(dir() + "/answer");
  std::string first;
  if (!std::getline(in, first)) return G_SOURCE_CONTINUE;  // the user has not decided yet
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  guint32 code = 1;
  if (first == "ok") {
    code = 0;
    std::vector<std::string> uris;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) uris.push_back(line);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& u : uris) g_variant_builder_add(&list, "s", u.c_str());
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&list));
  }
  g_dbus_connection_emit_signal(p->bus, p->sender.c_str(), p->path.c_str(), "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(ua{sv})", code, &results), nullptr);
  delete p;
  return G_SOURCE_REMOVE;
}

void onCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* call, gpointer) {
  if (g_strcmp0(method, "OpenFile") != 0) {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    return;
  }
  const gchar *parent = nullptr, *title = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
  std::ostringstream line;
  line << title;
  std::string token = "t";
  GVariantIter it;
  g_variant_iter_init(&it, options);
  const gchar* key;
  GVariant* value;
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    gchar* text = g_variant_print(value, FALSE);
    line << "\t" << key << "=" << text;
    if (g_strcmp0(key, "handle_token") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      token = g_variant_get_string(value, nullptr);
    g_free(text);
    g_variant_unref(value);
  }
  g_variant_unref(options);
  std::ofstream(dir() + "/calls", std::ios::app) << line.str() << "\n";

  std::string unique = sender[0] == ':' ? sender + 1 : sender;
  for (auto& c : unique)
    if (c == '.') c = '_';
  std::string path = "/org/freedesktop/portal/desktop/request/" + unique + "/" + token;
  g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path.c_str()));
  g_timeout_add(50, answer, new Pending{bus, sender, path});
}

GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
  return g_variant_new_uint32(3);
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "fake_portal: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GDBusInterfaceVTable vtable{onCall, onProperty, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, nullptr, nullptr, &error);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "fake_portal: cannot take the name: %s\n", error->message);
    return 1;
  }
  g_variant_unref(reply);
  std::printf("READY\n");
  std::fflush(stdout);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
