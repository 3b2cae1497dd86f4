// The ScreenCast portal conversation against a fake portal on the test's private bus: the three
// requests with their Response signals, the stream's node and size, the PipeWire remote, and the
// session closed again when the user cancels.
#include "native/linux/screencast.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "native/linux/bus_service.hpp"
#include "support/sandbox.hpp"

namespace wl::desktop {
namespace {

using test::waitFor;

// Plays the portal object and the one session object it hands out, both on one connection. Calls
// arrive on the service's thread while the test reads from its own, so the recorded names and
// options are kept under mu_. Each of the three requests is answered twice, as a real portal does:
// a method reply at once, then a Response signal with the outcome.
class FakeScreenCastPortal {
 public:
  // selectAnswer is the Response code for SelectSources: 0 for a choice made, 1 for cancelled by
  // the user, 2 for ended in another way. CreateSession and Start answer 0 regardless.
  explicit FakeScreenCastPortal(guint32 selectAnswer)
      : selectAnswer_(selectAnswer),
        bus_("org.freedesktop.portal.Desktop",
             "<node><interface name='org.freedesktop.portal.ScreenCast'>"
             "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
             "<method name='SelectSources'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
             "<arg type='o' direction='out'/></method>"
             "<method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
             "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
             "<method name='OpenPipeWireRemote'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
             "<arg type='h' direction='out'/></method></interface>"
             "<interface name='org.freedesktop.portal.Session'><method name='Close'/></interface></node>",
             {{"/org/freedesktop/portal/desktop", "org.freedesktop.portal.ScreenCast"},
              {"/org/freedesktop/portal/desktop/session/test/wayloft", "org.freedesktop.portal.Session"}},
             [this](const char* sender, const char*, const char*, const char* method, GVariant* p,
                    GDBusMethodInvocation* inv) { call(sender, method, p, inv); }) {}
  ~FakeScreenCastPortal() {
    // Stays -1 when the conversation ended before OpenPipeWireRemote.
    if (readEnd_ >= 0) ::close(readEnd_);
  }
  bool ok() const { return bus_.ok(); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The source types and cursor mode last asked for, as "types/cursor_mode"; empty before
  // SelectSources.
  std::string selectTypes() {
    std::lock_guard lock(mu_);
    return selectOptions_;
  }

 private:
  // Answers on the request object the caller predicts from its handle_token.
  void respond(const char* sender, GVariant* options, guint32 code, GVariant* results) {
    // The token is borrowed from options, which is why callers release options only after this
    // returns.
    const char* token = "";
    g_variant_lookup(options, "handle_token", "&s", &token);
    // A sender of ":1.42" loses its colon and has its dot replaced, so with token "t" the path
    // ends in "request/1_42/t".
    std::string s = sender + 1;
    for (auto& c : s)
      if (c == '.') c = '_';
    std::string path = "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
    // Sent to the caller alone, not broadcast. The @ in the format takes results as a ready-made
    // value and consumes its floating reference.
    g_dbus_connection_emit_signal(bus_.connection(), sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  void call(const char* sender, const char* method, GVariant* p, GDBusMethodInvocation* inv) {
    {
      std::lock_guard lock(mu_);
      // Recorded before any reply goes out, so a client that has its answer is already in the
      // list.
      calls_.push_back(method);
    }
    std::string m = method;
    // The replies name this fixed path, while the signal goes out on the path built from the
    // token. A client listening only on the returned path would not hear the Response.
    const char* requestPath = "/org/freedesktop/portal/desktop/request/x";
    if (m == "CreateSession") {
      // The options dictionary is the last argument of each request: index 0 here, 1 in
      // SelectSources after the session, 2 in Start after the session and the parent window. Each
      // lookup returns a new reference that the branch releases at its end.
      GVariant* options = g_variant_get_child_value(p, 0);
      // Replying consumes inv, so it is not used again. The reply leaves before the signal on the
      // same connection, and the client receives them in that order.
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
        // A missing option leaves its zero, so a request with neither would be recorded as "0/0".
        guint32 types = 0, cursor = 0;
        g_variant_lookup(options, "types", "u", &types);
        g_variant_lookup(options, "cursor_mode", "u", &cursor);
        selectOptions_ = std::to_string(types) + "/" + std::to_string(cursor);
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", requestPath));
      // An empty array has no child to take its type from, so the entry type is given.
      respond(sender, options, selectAnswer_, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
      g_variant_unref(options);
    } else if (m == "Start") {
      GVariant* options = g_variant_get_child_value(p, 2);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", requestPath));
      // Builds the result from the inside out: the properties with size 1280 × 1024, one stream
      // with node 57 holding them, then the dictionary with "streams". Each finished value is
      // floating and is taken over by the builder it is added to.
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
      // The list takes over the write end, while the read end stays here until the destructor. The
      // 0 in the reply below is an index into this list, not a descriptor number.
      GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);
      g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
      g_object_unref(list);
    } else {
      // Session.Close lands here; it has no out arguments, so a null value makes the empty reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  guint32 selectAnswer_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string selectOptions_;
  int readEnd_ = -1;
  test::BusService bus_;  // last: it stops calling call() before the state above goes
};

TEST(ScreenCastPortal, AChosenSourceGivesItsNodeSizeAndRemote) {
  FakeScreenCastPortal portal(0);
  ASSERT_TRUE(portal.ok()) << "no private bus; run through tests/native/linux/with-display";
  ScreenCastResult r = openScreenCast();
  // Stops the test when no cast came back, since the checks below read through r.cast.
  ASSERT_TRUE(r.cast) << r.error;
  EXPECT_EQ(r.cast->node, 57u);
  EXPECT_EQ(r.cast->width, 1280);
  EXPECT_EQ(r.cast->height, 1024);
  // The descriptor is the caller's to close, which the test does at its end.
  EXPECT_GE(r.cast->fd, 0);
  EXPECT_EQ(r.cast->session, "/org/freedesktop/portal/desktop/session/test/wayloft");
  // Source types are bits, monitor 1 and window 2, so 3 asks for both; cursor mode 2 embeds the
  // pointer in the picture.
  EXPECT_EQ(portal.selectTypes(), "3/2") << "a monitor or a window, with the pointer drawn in";
  EXPECT_EQ(portal.calls(), (std::vector<std::string>{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"}));
  ::close(r.cast->fd);
}

TEST(ScreenCastPortal, CancelledAndRefusedChoicesCloseTheSession) {
  {
    // Code 1 ends the conversation after SelectSources: Start is skipped, which makes Close the
    // third call.
    FakeScreenCastPortal portal(1);
    ASSERT_TRUE(portal.ok());
    ScreenCastResult r = openScreenCast();
    EXPECT_FALSE(r.cast);
    EXPECT_TRUE(r.cancelled);
    // Close may be recorded on the service's thread after openScreenCast has returned, so the test
    // waits for it.
    EXPECT_TRUE(waitFor([&] { return portal.calls().size() == 3 && portal.calls()[2] == "Close"; }))
        << ::testing::PrintToString(portal.calls());
  }
  {
    // Code 2 also yields no cast, but it is reported as an error and not as the user's
    // cancellation.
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
