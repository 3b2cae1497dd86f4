#include "sharing/picker.hpp"

#include <gio/gio.h>

#include <memory>
#include <mutex>

#include "core/random.hpp"

namespace wl::sharing {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr int kCallTimeoutMs = 10000;  // the call only opens the dialog; waiting for it has no limit

std::mutex pickerMutex;  // one chooser at a time

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { if (p) Free(p); }
};
void unrefObject(GObject* o) { g_object_unref(o); }
void unrefVariant(GVariant* v) { g_variant_unref(v); }
void unrefLoop(GMainLoop* l) { g_main_loop_unref(l); }
void unrefContext(GMainContext* c) { g_main_context_unref(c); }
using VariantPtr = std::unique_ptr<GVariant, Deleter<GVariant, unrefVariant>>;

struct Wait {
  GMainLoop* loop = nullptr;
  bool answered = false;
  guint32 response = 2;
  VariantPtr results;
};

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
  auto* w = static_cast<Wait*>(data);
  if (w->answered || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &w->response, &results);
  w->results.reset(results);
  w->answered = true;
  g_main_loop_quit(w->loop);
}

// The request object the portal will answer on (org.freedesktop.portal.Request documentation):
// the caller's unique name without ":" and with "." as "_", then the handle token.
std::string requestPath(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (sender.starts_with(":")) sender.erase(0, 1);
  for (auto& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

}  // namespace

Result<std::vector<std::string>> pickSharedFiles(bool video) {
  std::lock_guard guard(pickerMutex);
  // A context of this thread's own, so the answer is dispatched here and nowhere else.
  std::unique_ptr<GMainContext, Deleter<GMainContext, unrefContext>> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  struct Pop {
    GMainContext* c;
    ~Pop() { g_main_context_pop_thread_default(c); }
  } pop{context.get()};

  GError* error = nullptr;
  // A connection of our own rather than the shared one, so its signals come to this context.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return fail(kNoPicker);
  }
  GDBusConnection* raw = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!raw) {
    g_clear_error(&error);
    return fail(kNoPicker);
  }
  std::unique_ptr<GObject, Deleter<GObject, unrefObject>> bus(G_OBJECT(raw));
  struct Close {
    GDBusConnection* c;
    ~Close() { g_dbus_connection_close_sync(c, nullptr, nullptr); }
  } close{raw};

  auto id = randomID(8);
  if (!id) return id.takeError();
  std::string token = "wayloft" + *id;
  std::unique_ptr<GMainLoop, Deleter<GMainLoop, unrefLoop>> loop(g_main_loop_new(context.get(), FALSE));
  Wait wait;
  wait.loop = loop.get();
  // Subscribed before the call, so an answer that comes at once is not missed.
  std::string expected = requestPath(raw, token);
  guint sub = g_dbus_connection_signal_subscribe(raw, kPortalName, "org.freedesktop.portal.Request", "Response",
                                                 expected.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onResponse, &wait, nullptr);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "accept_label", g_variant_new_string(video ? "Select videos" : "Select files"));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  const char* title = video ? "Choose videos to stream" : "Choose files to share";
  GVariant* reply = g_dbus_connection_call_sync(
      raw, kPortalName, kPortalPath, "org.freedesktop.portal.FileChooser", "OpenFile",
      g_variant_new("(ssa{sv})", "", title, &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
      nullptr, &error);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(raw, sub);
    g_clear_error(&error);
    return fail(kNoPicker);
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  if (expected != handle) {
    // Portals older than version 0.9 choose the request path themselves.
    g_dbus_connection_signal_unsubscribe(raw, sub);
    sub = g_dbus_connection_signal_subscribe(raw, kPortalName, "org.freedesktop.portal.Request", "Response", handle,
                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onResponse, &wait, nullptr);
  }
  g_variant_unref(reply);
  if (!wait.answered) g_main_loop_run(loop.get());
  g_dbus_connection_signal_unsubscribe(raw, sub);

  std::vector<std::string> paths;
  if (wait.response == 1) return paths;  // cancelled
  if (wait.response != 0 || !wait.results) return fail("Could not read your file selection");
  VariantPtr uris(g_variant_lookup_value(wait.results.get(), "uris", G_VARIANT_TYPE_STRING_ARRAY));
  if (!uris) return fail("Could not read your file selection");
  gsize n = 0;
  const gchar** list = g_variant_get_strv(uris.get(), &n);
  for (gsize i = 0; i < n; ++i) {
    // Only local files can be shared; other locations a chooser may offer are left out.
    if (gchar* path = g_filename_from_uri(list[i], nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_free(list);
  return paths;
}

}  // namespace wl::sharing
