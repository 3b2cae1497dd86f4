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

#include "native/linux/bus_service.hpp"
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

  FakeLogind()
      : bus_("org.freedesktop.login1",
             "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
             "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
             "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>",
             {{"/org/freedesktop/login1", "org.freedesktop.login1.Manager"}},
             [this](const char*, const char*, const char*, const char*, GVariant* params,
                    GDBusMethodInvocation* inv) { inhibit(params, inv); }) {
    test::useSessionBusAsSystemBus();
  }
  bool ok() const { return bus_.ok(); }

  std::vector<Call> calls() {
    std::lock_guard lock(calls_.mu);
    return calls_.list;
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
      std::lock_guard lock(calls_.mu);
      calls_.list.push_back({what, who, why, mode, p[0]});
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&p[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
  }

  struct Calls {
    std::mutex mu;
    std::vector<Call> list;
    ~Calls() {
      for (auto& c : list) ::close(c.readEnd);
    }
  } calls_;
  test::BusService bus_;  // last: it stops calling inhibit() before the calls go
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
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  test::useSessionBusAsSystemBus();  // never the machine's real logind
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
