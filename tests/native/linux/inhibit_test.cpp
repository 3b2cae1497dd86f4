// The sleep inhibitor against a fake logind on the test's private bus (standing in for the
// system bus): what is asked, and that the descriptor logind hands out is closed to release it.
#include "native/linux/inhibit.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "support/sandbox.hpp"

namespace wl::desktop {
namespace {

using test::waitFor;

// org.freedesktop.login1.Manager.Inhibit as logind answers it: a pipe's write end goes to the
// caller, the read end stays here and reports a hang-up once every copy of the write end closed.
class FakeLogind {
 public:
  struct Call {
    std::string what, who, why, mode;
    int readEnd;
  };

  FakeLogind() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return;
    // GIO reads the system bus address once: point it at the private bus before anything asks.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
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
            "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                GDBusMethodInvocation* inv, gpointer self) { static_cast<FakeLogind*>(self)->inhibit(params, inv); },
            nullptr, nullptr, {}};
        g_dbus_connection_register_object(conn_, "/org/freedesktop/login1", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r != nullptr) g_variant_unref(r);
        ready_ = true;
      }
      g_main_loop_run(loop_);
      if (conn_ != nullptr) g_object_unref(conn_);
      g_main_context_pop_thread_default(context_);
    });
    waitFor([this] { return ready_.load(); });
  }
  ~FakeLogind() {
    if (loop_ == nullptr) return;
    g_main_context_invoke(context_, +[](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    for (auto& c : calls_) ::close(c.readEnd);
  }
  bool ok() const { return ready_; }

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  static bool released(const Call& c) {
    pollfd p{c.readEnd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  }

 private:
  void inhibit(GVariant* params, GDBusMethodInvocation* inv) {
    const char *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    {
      std::lock_guard lock(mu_);
      calls_.push_back({what, who, why, mode, p[0]});
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&p[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::mutex mu_;
  std::vector<Call> calls_;
};

TEST(KeepAwake, HeldWhileTunnelsRunAndReleasedAfterTheLast) {
  FakeLogind logind;
  ASSERT_TRUE(logind.ok()) << "no private bus; run through tests/native/linux/with-display";
  std::mutex mu;
  std::vector<std::string> running;
  std::atomic<bool> enabled{true};
  std::atomic<int> rounds{0};
  auto set = [&](std::vector<std::string> names) {
    std::lock_guard lock(mu);
    running = std::move(names);
  };
  {
    KeepAwake awake(
        [&] {
          std::lock_guard lock(mu);
          ++rounds;
          return running;
        },
        [&] { return enabled.load(); }, std::chrono::milliseconds(20));
    ASSERT_TRUE(waitFor([&] { return rounds >= 5; }));  // several rounds with nothing running
    EXPECT_TRUE(logind.calls().empty()) << "an inhibitor without a tunnel";

    set({"site"});
    ASSERT_TRUE(waitFor([&] { return logind.calls().size() == 1; }));
    auto first = logind.calls()[0];
    EXPECT_EQ(first.what, "sleep");
    EXPECT_EQ(first.who, "Wayloft");
    EXPECT_EQ(first.mode, "block");
    EXPECT_EQ(first.why, "Wayloft is sharing \u201csite\u201d");
    EXPECT_FALSE(FakeLogind::released(first));

    // Another tunnel: the reason changes; the new inhibitor is taken before the old one goes.
    set({"site", "photos"});
    ASSERT_TRUE(waitFor([&] { return logind.calls().size() == 2 && FakeLogind::released(logind.calls()[0]); }));
    EXPECT_EQ(logind.calls()[1].why, "Wayloft is sharing \u201csite\u201d and \u201cphotos\u201d");
    EXPECT_FALSE(FakeLogind::released(logind.calls()[1]));

    enabled = false;  // the setting turned off
    ASSERT_TRUE(waitFor([&] { return FakeLogind::released(logind.calls()[1]); }));
    enabled = true;
    ASSERT_TRUE(waitFor([&] { return logind.calls().size() == 3; }));
    set({});
    ASSERT_TRUE(waitFor([&] { return FakeLogind::released(logind.calls()[2]); }));
    set({"again"});
    ASSERT_TRUE(waitFor([&] { return logind.calls().size() == 4; }));
  }
  EXPECT_TRUE(FakeLogind::released(logind.calls()[3])) << "the destructor keeps the inhibitor";
}

TEST(KeepAwake, WithoutLogindNothingIsHeld) {
  // No fake on the bus: the call fails and the inhibitor stays released.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);  // never the machine's real logind
  SleepInhibitor inhibitor;
  EXPECT_FALSE(inhibitor.hold("Wayloft is sharing"));
  EXPECT_FALSE(inhibitor.held());
}

TEST(KeepAwake, ReasonNamesWhatIsShared) {
  EXPECT_EQ(inhibitReason({"a"}), "Wayloft is sharing \u201ca\u201d");
  EXPECT_EQ(inhibitReason({"a", "b", "c"}), "Wayloft is sharing \u201ca\u201d, \u201cb\u201d and \u201cc\u201d");
  EXPECT_EQ(inhibitReason({"a", "b", "c", "d", "e"}),
            "Wayloft is sharing \u201ca\u201d, \u201cb\u201d, \u201cc\u201d and 2 more");
}

}  // namespace
}  // namespace wl::desktop
