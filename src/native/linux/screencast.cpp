/*
 * Opens a screen or window capture through the desktop portal with blocking D-Bus calls, and
 * closes such a portal session again. openScreenCast goes through CreateSession, SelectSources,
 * Start and OpenPipeWireRemote in that order, since the later calls need the session handle that
 * the first one yields. The first three run through Conversation::request, which waits for the
 * portal's Response signal; the last answers directly with a file descriptor. A failure once the
 * session exists closes it before returning, while on success it stays open and passes to the
 * caller with the descriptor.
 */
#include "native/linux/screencast.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>

namespace wl::desktop {
namespace {

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.ScreenCast";

// One conversation with the portal on a main context of this thread's own.
class Conversation {
 public:
  // The new context becomes the thread's default before request subscribes, because GDBus delivers
  // a signal to the context that was the default at that moment. The loop in request runs on this
  // same context; on another one the answer would never arrive. Create and destroy the object on
  // one thread, as push and pop must match.
  Conversation() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  ~Conversation() {
    if (bus_ != nullptr) g_object_unref(bus_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  bool ok() const { return bus_ != nullptr; }
  GDBusConnection* bus() const { return bus_; }

  // Calls `method` with (optional session object path, options with a fresh handle_token) and
  // waits for the Response of its request (org.freedesktop.portal.Request). Returns the response
  // code (0 success, 1 cancelled, 2 failed) and fills `results`.
  guint32 request(const char* method, const std::string& session, GVariantBuilder* options, GVariant** results,
                  std::string& error) {
    static std::atomic<unsigned> counter{0};
    std::string token = "wayloft" + std::to_string(++counter);
    std::string sender = g_dbus_connection_get_unique_name(bus_);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (auto& c : sender)
      if (c == '.') c = '_';
    // The portal derives the request's path from the caller's bus name and the token, so it is
    // known before the call. With the name ":1.42" and the first token, the path ends in
    // "/request/1_42/wayloft1".
    std::string expected = std::string(kPath) + "/request/" + sender + "/" + token;
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

    struct Wait {
      GMainLoop* loop;
      bool answered = false;
      guint32 code = 2;
      GVariant* results = nullptr;
    } wait{g_main_loop_new(context_, FALSE)};
    // Subscribed before the call, so that a quick answer is not missed.
    guint sub = g_dbus_connection_signal_subscribe(
        bus_, kName, "org.freedesktop.portal.Request", "Response", expected.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          // Only the first well-formed answer counts; a second would overwrite `results` and leak
          // the first variant.
          if (w->answered || !g_variant_is_of_type(p, G_VARIANT_TYPE("(ua{sv})"))) return;
          g_variant_get(p, "(u@a{sv})", &w->code, &w->results);
          w->answered = true;
          g_main_loop_quit(w->loop);
        },
        &wait, nullptr);
    // An empty session marks CreateSession, which takes options alone; Start has one more string,
    // the parent window, left empty here. g_variant_new ends the builder without freeing it, so
    // the caller still unrefs it.
    GVariant* params = session.empty() ? g_variant_new("(a{sv})", options)
                       : std::string(method) == "Start"
                           ? g_variant_new("(osa{sv})", session.c_str(), "", options)
                           : g_variant_new("(oa{sv})", session.c_str(), options);
    GError* err = nullptr;
    // The reply carries just the request's path. The user may take long to choose, so that wait
    // happens in the loop below and not under this call's timeout.
    GVariant* reply = g_dbus_connection_call_sync(bus_, kName, kPath, kInterface, method, params, G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (reply == nullptr) {
      error = err != nullptr ? err->message : "The desktop's screen sharing is not available";
      g_clear_error(&err);
    } else {
      g_variant_unref(reply);
      while (!wait.answered) g_main_loop_run(wait.loop);
    }
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    g_main_loop_unref(wait.loop);
    *results = wait.results;
    return reply == nullptr ? 2 : wait.code;
  }

 private:
  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
};

GVariantBuilder* newOptions() { return g_variant_builder_new(G_VARIANT_TYPE("a{sv}")); }

}  // namespace

ScreenCastResult openScreenCast() {
  ScreenCastResult out;
  Conversation c;
  if (!c.ok()) {
    out.error = "The desktop's screen sharing is not available";
    return out;
  }
  // Runs one request and returns its results, which the caller must unref, or null after setting
  // out.cancelled or out.error. An error text from D-Bus itself is kept in preference to the
  // general one.
  auto step = [&](const char* method, const std::string& session, GVariantBuilder* options) -> GVariant* {
    GVariant* results = nullptr;
    guint32 code = c.request(method, session, options, &results, out.error);
    g_variant_builder_unref(options);
    if (code == 0) return results;
    if (results != nullptr) g_variant_unref(results);
    if (code == 1) out.cancelled = true;
    else if (out.error.empty()) out.error = "The desktop refused to share the screen";
    return nullptr;
  };

  GVariantBuilder* create = newOptions();
  g_variant_builder_add(create, "{sv}", "session_handle_token", g_variant_new_string("wayloft"));
  GVariant* created = step("CreateSession", "", create);
  if (created == nullptr) return out;
  const char* handle = nullptr;
  std::string session;
  // "&s" lends a pointer into `created`, so the handle is copied before the variant is released.
  if (g_variant_lookup(created, "session_handle", "&s", &handle)) session = handle;
  g_variant_unref(created);
  if (session.empty()) {
    out.error = "The desktop refused to share the screen";
    return out;
  }

  GVariantBuilder* select = newOptions();
  g_variant_builder_add(select, "{sv}", "types", g_variant_new_uint32(1 | 2));  // a monitor or a window
  g_variant_builder_add(select, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  g_variant_builder_add(select, "{sv}", "cursor_mode", g_variant_new_uint32(2));  // drawn into the frames
  GVariant* selected = step("SelectSources", session, select);
  if (selected == nullptr) {
    closeScreenCast(session);
    return out;
  }
  g_variant_unref(selected);

  GVariant* started = step("Start", session, newOptions());
  if (started == nullptr) {
    closeScreenCast(session);
    return out;
  }
  ScreenCast cast;
  cast.session = session;
  GVariant* streams = g_variant_lookup_value(started, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  bool found = false;
  if (streams != nullptr && g_variant_n_children(streams) > 0) {
    GVariant* props = nullptr;
    // The request asked for a single source, so the first stream is the one to use. Without a
    // "size" property the lookup leaves width and height at 0.
    g_variant_get_child(streams, 0, "(u@a{sv})", &cast.node, &props);
    g_variant_lookup(props, "size", "(ii)", &cast.width, &cast.height);
    g_variant_unref(props);
    found = true;
  }
  if (streams != nullptr) g_variant_unref(streams);
  g_variant_unref(started);
  if (!found) {
    out.error = "The desktop chose no screen or window";
    closeScreenCast(session);
    return out;
  }

  GUnixFDList* fds = nullptr;
  GError* err = nullptr;
  GVariant* remote = g_dbus_connection_call_with_unix_fd_list_sync(
      c.bus(), kName, kPath, kInterface, "OpenPipeWireRemote", g_variant_new("(oa{sv})", session.c_str(), nullptr),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, nullptr, &err);
  if (remote == nullptr) {
    out.error = err != nullptr ? err->message : "The desktop refused to share the screen";
    g_clear_error(&err);
    closeScreenCast(session);
    return out;
  }
  gint32 index = -1;
  g_variant_get(remote, "(h)", &index);
  g_variant_unref(remote);
  // The reply holds an index into the list, not a descriptor. g_unix_fd_list_get returns a
  // duplicate, so cast.fd stays open after the list is released.
  cast.fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (cast.fd < 0) {
    out.error = "The desktop refused to share the screen";
    closeScreenCast(session);
    return out;
  }
  out.cast = cast;
  return out;
}

void closeScreenCast(const std::string& session) {
  if (session.empty()) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  g_dbus_connection_call(bus, kName, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  // Sent before the last reference to the connection may go: no answer is awaited, but the
  // message must leave (the main thread calls this too, so it does not wait for the portal).
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace wl::desktop
