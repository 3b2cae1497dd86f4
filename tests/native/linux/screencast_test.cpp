// The ScreenCast portal conversation against a fake portal on the test's private bus: the three
// requests with their Response signals, the stream's node and size, the PipeWire remote, and the
// session closed again when the user cancels.
#include "native/linux/screencast.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/sandbox.hpp"

namespace wl::desktop {
namespace {

using test::waitFor;

class FakeScreenCastPortal {
 public:
  explicit FakeScreenCastPortal(guint32 selectAnswer) : selectAnswer_(selectAnswer) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, addr = std::string(address)] {
      g_main_context_push_thread_default(context_);
      conn_ = g_dbus_connection_new_for_address_sync(
          addr.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (conn_ != nullptr) {
        static const char* xml =
            "<node><interface name='org.freedesktop.portal.ScreenCast'>"
            "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
            "<method name='SelectSources'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
            "<arg type='o' direction='out'/></method>"
            "<method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
            "<method name='OpenPipeWireRemote'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
            "<arg type='h' direction='out'/></method></interface>"
            "<interface name='org.freedesktop.portal.Session'><method name='Close'/></interface></node>";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const char* sender, const char* path, const char*, const char* method, GVariant* p,
                GDBusMethodInvocation* inv, gpointer self) {
              static_cast<FakeScreenCastPortal*>(self)->call(sender, path, method, p, inv);
            },
            nullptr, nullptr, {}};
        g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", info_->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop/session/test/wayloft",
                                          info_->interfaces[1], &vtable, this, nullptr, nullptr);
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r != nullptr) g_variant_unref(r);
        ready_ = true;
      }
      g_main_loop_run(loop_);
      if (info_ != nullptr) g_dbus_node_info_unref(info_);
      if (conn_ != nullptr) g_object_unref(conn_);
      g_main_context_pop_thread_default(context_);
    });
    waitFor([this] { return ready_.load(); });
  }
  ~FakeScreenCastPortal() {
    if (loop_ == nullptr) return;
    g_main_context_invoke(context_, +[](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    if (readEnd_ >= 0) ::close(readEnd_);
  }
  bool ok() const { return ready_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string selectTypes() {
    std::lock_guard lock(mu_);
    return selectOptions_;
  }

 private:
  // Answers on the request object the caller predicts from its handle_token.
  void respond(const char* sender, GVariant* options, guint32 code, GVariant* results) {
    const char* token = "";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string s = sender + 1;
    for (auto& c : s)
      if (c == '.') c = '_';
    std::string path = "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
    g_dbus_connection_emit_signal(conn_, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  void call(const char* sender, const char*, const char* method, GVariant* p, GDBusMethodInvocation* inv) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(method);
    }
    std::string m = method;
    const char* requestPath = "/org/freedesktop/portal/desktop/request/x";
    if (m == "CreateSession") {
      GVariant* options = g_variant_get_child_value(p, 0);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", requestPath));
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "session_handle",
                            g_variant_new_string("/org/freedesktop/portal/desktop/session/test/wayloft"));
      respond(sender, options, 0, g_variant_builder_end(&b));
      g_variant_unref(options);
    } else if (m == "SelectSources") {
      GVariant* options = g_variant_get_child_value(p, 1);
      {
        std::lock_guard lock(mu_);
        guint32 types = 0, cursor = 0;
        g_variant_lookup(options, "types", "u", &types);
        g_variant_lookup(options, "cursor_mode", "u", &cursor);
        selectOptions_ = std::to_string(types) + "/" + std::to_string(cursor);
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", requestPath));
      respond(sender, options, selectAnswer_, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
      g_variant_unref(options);
    } else if (m == "Start") {
      GVariant* options = g_variant_get_child_value(p, 2);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", requestPath));
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", 1280, 1024));
      GVariantBuilder streams;
      g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
      g_variant_builder_add(&streams, "(u@a{sv})", 57u, g_variant_builder_end(&props));
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "streams", g_variant_builder_end(&streams));
      respond(sender, options, 0, g_variant_builder_end(&b));
      g_variant_unref(options);
    } else if (m == "OpenPipeWireRemote") {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return;
      readEnd_ = fds[0];
      GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);
      g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
      g_object_unref(list);
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  guint32 selectAnswer_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string selectOptions_;
  int readEnd_ = -1;
};

TEST(ScreenCastPortal, AChosenSourceGivesItsNodeSizeAndRemote) {
  FakeScreenCastPortal portal(0);
  ASSERT_TRUE(portal.ok()) << "no private bus; run through tests/native/linux/with-display";
  ScreenCastResult r = openScreenCast();
  ASSERT_TRUE(r.cast) << r.error;
  EXPECT_EQ(r.cast->node, 57u);
  EXPECT_EQ(r.cast->width, 1280);
  EXPECT_EQ(r.cast->height, 1024);
  EXPECT_GE(r.cast->fd, 0);
  EXPECT_EQ(r.cast->session, "/org/freedesktop/portal/desktop/session/test/wayloft");
  EXPECT_EQ(portal.selectTypes(), "3/2") << "a monitor or a window, with the pointer drawn in";
  EXPECT_EQ(portal.calls(), (std::vector<std::string>{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"}));
  ::close(r.cast->fd);
}

TEST(ScreenCastPortal, CancelledAndRefusedChoicesCloseTheSession) {
  {
    FakeScreenCastPortal portal(1);
    ASSERT_TRUE(portal.ok());
    ScreenCastResult r = openScreenCast();
    EXPECT_FALSE(r.cast);
    EXPECT_TRUE(r.cancelled);
    EXPECT_TRUE(waitFor([&] { return portal.calls().size() == 3 && portal.calls()[2] == "Close"; }))
        << ::testing::PrintToString(portal.calls());
  }
  {
    FakeScreenCastPortal portal(2);
    ASSERT_TRUE(portal.ok());
    ScreenCastResult r = openScreenCast();
    EXPECT_FALSE(r.cast);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.error, "The desktop refused to share the screen");
  }
}

}  // namespace
}  // namespace wl::desktop
