// The real window on an Xvfb screen: `window` runs on the test's main thread, as in the program,
// while a driver thread calls the boundary's entry points and looks at the window's state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "native/boundary.h"
#include "native/linux/desktop.hpp"
#include "native/linux/fake_logic.hpp"
#include "native/linux/page_server.hpp"
#include "support/sandbox.hpp"

namespace wl::desktop {
namespace {

using test::logic;
using test::waitFor;

const std::string kRoomA(64, 'a'), kRoomB(64, 'b');

ShellState state() {
  ShellState st;
  onMain([&] { st = shellState(); });
  return st;
}

bool until(const std::function<bool(const ShellState&)>& pred) {
  return waitFor([&] { return pred(state()); }, std::chrono::seconds(20));
}

// With WAYLOFT_SHOT_DIR set, a picture of the screen at the states worth looking at.
void shot(const std::string& name) {
  const char* dir = std::getenv("WAYLOFT_SHOT_DIR");
  const char* display = std::getenv("DISPLAY");
  if (dir == nullptr || display == nullptr) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // let the page paint; pictures only
  std::string cmd = std::string("ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i ") + display +
                    " -frames:v 1 " + dir + "/" + name + ".png";
  (void)!std::system(cmd.c_str());
}

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(displayAvailable()) << "no display; run through tests/native/linux/with-display";
    logic().reset();
    setExternalOpener([this](const std::string& url) {
      std::lock_guard lock(openedMu_);
      opened_.push_back(url);
    });
  }

  // Runs the window loop here and `scenario` on a driver thread; the loop is asked to quit when
  // the scenario ends, however it ends.
  void run(const std::string& url, const std::function<void()>& scenario) {
    bool quitByScenario = false;
    std::thread driver([&] {
      ASSERT_TRUE(waitFor([] { return onMain([] {}); }, std::chrono::seconds(20))) << "the loop never ran";
      struct Quit {
        bool* done;
        ~Quit() {
          if (!*done) request_window_quit();
        }
      } quit{&quitByScenario};
      scenario();
    });
    window(url.c_str());
    driver.join();
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(openedMu_);
    return opened_;
  }

  std::mutex openedMu_;
  std::vector<std::string> opened_;
  test::PageServer pages_{{
      {"/", "<title>Dashboard</title><a id=ext href='https://example.com/docs'>docs</a>"
            "<a id=cred href='https://user:pw@example.com/'>cred</a><a id=plain href='http://example.org/'>plain</a>"
            "<a id=other href='/other'>other</a>"},
      {"/other", "<title>Other</title>"},
      {"/r/aa/", "<title>Session A</title><a id=away href='/r/bb/'>away</a><a id=ext href='https://example.com/s'>s</a>"
                 "<script>document.title += window.wayloftNative === true ? ' native' : ' plain'</script>"},
      {"/r/bb/", "<title>Session B</title>"},
  }};
};

TEST_F(Shell, ClosingHidesTheWindowAndTheTrayBringsTheDashboardBack) {
  run(pages_.url("/#token"), [&] {
    ASSERT_TRUE(until([](const ShellState& s) { return s.visible && s.dashboardURI.find("/#token") != std::string::npos; }));
    EXPECT_EQ(state().windowWidth, 960);
    EXPECT_EQ(state().windowHeight, 720);
    EXPECT_FALSE(state().barShown);
    onMain([] { closeWindow(); });
    EXPECT_TRUE(until([](const ShellState& s) { return s.running && !s.visible; }));
    // A session view was on screen before: the tray's "Open Dashboard" still shows the dashboard.
    ASSERT_EQ(loft_presenter_open(kRoomA.c_str(), pages_.url("/r/aa/#host").c_str()), 1);
    ASSERT_TRUE(until([&](const ShellState& s) { return s.visible && s.currentSession == kRoomA; }));
    EXPECT_TRUE(state().barShown);
    shot("session-view");
    onMain([] { pressTrayItem("Run in Background"); });
    EXPECT_TRUE(until([](const ShellState& s) { return !s.visible; }));
    onMain([] { pressTrayItem("Open Dashboard"); });
    EXPECT_TRUE(until([](const ShellState& s) { return s.visible && !s.currentSession; }));
    EXPECT_FALSE(state().barShown);
  });
}

TEST_F(Shell, TheTrayQuitEndsTheLoop) {
  bool ended = false;
  std::thread driver([&] {
    ASSERT_TRUE(waitFor([] { return onMain([] {}); }, std::chrono::seconds(20)));
    onMain([] { pressTrayItem("Quit and Stop Tunnels"); });
  });
  window(pages_.url("/#t").c_str());
  ended = true;
  driver.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(loft_presenter_open(kRoomA.c_str(), "http://127.0.0.1:1/"), 0) << "no loop runs any more";
}

TEST_F(Shell, LinksLeaveOnlyThroughTheBrowser) {
  run(pages_.url("/#t"), [&] {
    ASSERT_TRUE(until([](const ShellState& s) { return s.dashboardTitle == "Dashboard"; }));
    for (const char* id : {"ext", "cred", "plain"})
      onMain([id] { runScript("", std::string("document.getElementById('") + id + "').click()"); });
    // Only the https link without credentials reached the browser; the view stayed.
    ASSERT_TRUE(waitFor([&] { return !opened().empty(); }));
    onMain([] { runScript("", "document.getElementById('other').click()"); });
    ASSERT_TRUE(until([](const ShellState& s) { return s.dashboardTitle == "Other"; }))
        << "the dashboard may move on its own origin";
    EXPECT_EQ(opened(), std::vector<std::string>{"https://example.com/docs"});
  });
}

TEST_F(Shell, SessionViewsOpenOnceAndCarryTheNativeFlag) {
  run(pages_.url("/#t"), [&] {
    std::string hostA = pages_.url("/r/aa/#host");
    ASSERT_EQ(loft_presenter_open(kRoomA.c_str(), hostA.c_str()), 1);
    ASSERT_TRUE(until([&](const ShellState& s) {
      return s.sessionTitles.count(kRoomA) != 0 && s.sessionTitles.at(kRoomA) == "Session A native";
    }));
    EXPECT_EQ(state().sessionURIs.at(kRoomA), hostA);
    // The away link is cancelled: a session view only reloads its own page.
    onMain([&] { runScript(kRoomA, "document.getElementById('away').click()"); });
    onMain([&] { runScript(kRoomA, "document.getElementById('ext').click()"); });
    ASSERT_TRUE(waitFor([&] { return opened().size() == 1; }));
    EXPECT_EQ(opened()[0], "https://example.com/s");
    EXPECT_EQ(state().sessionURIs.at(kRoomA), hostA) << "the away link was followed";
    // Opening it again only brings it back.
    onMain([] { pressTrayItem("Open Dashboard"); });
    ASSERT_EQ(loft_presenter_open(kRoomA.c_str(), hostA.c_str()), 1);
    ASSERT_TRUE(until([&](const ShellState& s) { return s.currentSession == kRoomA; }));
    EXPECT_EQ(state().sessions.size(), 1u);
    loft_presenter_close(kRoomA.c_str());
    EXPECT_TRUE(until([](const ShellState& s) { return s.sessions.empty() && !s.currentSession; }));
  });
}

TEST_F(Shell, JoinRequestsAreAskedOneAtATime) {
  run(pages_.url("/#t"), [&] {
    ASSERT_EQ(loft_presenter_open(kRoomA.c_str(), pages_.url("/r/aa/#h").c_str()), 1);
    onMain([] { closeWindow(); });  // a request brings a hidden window back
    loft_join_alert(kRoomA.c_str(), "m1", "Ana", "Review");
    loft_join_alert(kRoomA.c_str(), "m2", "Bo", "Review");
    loft_join_alert(std::string(64, 'c').c_str(), "m3", "Cy", "No view");  // never shown
    loft_join_alert(kRoomA.c_str(), "m4", "Di", "Review");
    ASSERT_TRUE(until([](const ShellState& s) { return s.alertText == "Request to join" && s.visible; }));
    shot("join-alert");
    EXPECT_EQ(state().alertDetail, "Ana would like to join \u201cReview\u201d.\n\nThis is a guest-provided name.");
    EXPECT_EQ(state().joinsWaiting, 3u);
    onMain([] { answerAlert(0); });  // Admit
    ASSERT_TRUE(until([](const ShellState& s) { return s.alertDetail.rfind("Bo ", 0) == 0; }));
    // Every slot taken: the notice, then the next request; the refused guest stays in the room.
    {
      std::lock_guard lock(logic().mu);
      logic().decideResult = -1;
    }
    onMain([] { answerAlert(0); });
    ASSERT_TRUE(until([](const ShellState& s) { return s.alertText == "Session is full"; }));
    shot("session-full");
    EXPECT_EQ(state().alertDetail,
              "Remove a participant before admitting another guest. The request remains in People.");
    {
      std::lock_guard lock(logic().mu);
      logic().decideResult = 1;
    }
    onMain([] { answerAlert(0); });
    ASSERT_TRUE(until([](const ShellState& s) { return s.alertDetail.rfind("Di ", 0) == 0; }));
    onMain([] { answerAlert(1); });  // Decline
    ASSERT_TRUE(until([](const ShellState& s) { return s.alertText.empty(); }));
    auto d = logic().decided();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].member, "m1");
    EXPECT_EQ(d[0].allow, 1);
    EXPECT_EQ(d[1].member, "m2");
    EXPECT_EQ(d[1].allow, 1);
    EXPECT_EQ(d[2].member, "m4");
    EXPECT_EQ(d[2].allow, 0);
    EXPECT_EQ(d[2].room, kRoomA);
  });
}

TEST_F(Shell, ClosingASessionDeclinesItsOpenRequestAndShowsTheNext) {
  run(pages_.url("/#t"), [&] {
    ASSERT_EQ(loft_presenter_open(kRoomA.c_str(), pages_.url("/r/aa/#h").c_str()), 1);
    ASSERT_EQ(loft_presenter_open(kRoomB.c_str(), pages_.url("/r/bb/#h").c_str()), 1);
    loft_join_alert(kRoomA.c_str(), "m1", "Ana", "A");
    loft_join_alert(kRoomA.c_str(), "m2", "Bo", "A");  // dropped: its session closes first
    loft_join_alert(kRoomB.c_str(), "m3", "Cy", "B");
    ASSERT_TRUE(until([](const ShellState& s) { return s.alertDetail.rfind("Ana ", 0) == 0; }));
    {
      std::lock_guard lock(logic().mu);
      logic().decideResult = 0;  // the room has detached already
    }
    loft_presenter_close(kRoomA.c_str());
    ASSERT_TRUE(until([](const ShellState& s) { return s.alertDetail.rfind("Cy ", 0) == 0; }));
    auto d = logic().decided();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].member, "m1");
    EXPECT_EQ(d[0].allow, 0);
  });
}

TEST_F(Shell, FortyRequestsWaitBehindTheOneOnScreen) {
  run(pages_.url("/#t"), [&] {
    ASSERT_EQ(loft_presenter_open(kRoomA.c_str(), pages_.url("/r/aa/#h").c_str()), 1);
    for (int i = 0; i < 46; ++i) loft_join_alert(kRoomA.c_str(), ("m" + std::to_string(i)).c_str(), "G", "A");
    ASSERT_TRUE(until([](const ShellState& s) { return !s.alertText.empty() && s.joinsWaiting == 40; }));
  });
}

TEST_F(Shell, RaisedHandsShowInTheBarAndLeadToThePeoplePanel) {
  run(pages_.url("/#t"), [&] {
    ASSERT_EQ(loft_presenter_open(kRoomB.c_str(), pages_.url("/r/bb/#h").c_str()), 1);
    ASSERT_EQ(loft_presenter_open(kRoomA.c_str(), pages_.url("/r/aa/#h").c_str()), 1);
    loft_hands_update(kRoomB.c_str(), "Bo raised a hand");
    loft_hands_update(kRoomA.c_str(), "2 people raised their hands");
    loft_hands_update(std::string(64, 'c').c_str(), "ignored");  // no view for it
    onMain([] { pressTrayItem("Open Dashboard"); });
    ASSERT_TRUE(until([&](const ShellState& s) { return s.bar.handRoom == kRoomA && !s.currentSession; }));
    auto st = state();
    EXPECT_TRUE(st.barShown);
    EXPECT_EQ(st.bar.handTitle, "2 people raised their hands");
    EXPECT_EQ(st.bar.handButton, (Frame{630, 5, 315, 32}));
    shot("hands-dashboard");
    loft_hands_update(kRoomA.c_str(), "");
    ASSERT_TRUE(until([&](const ShellState& s) { return s.bar.handRoom == kRoomB; }));
    // The button opens that session; the page's People panel is asked for.
    onMain([&] {
      runScript(kRoomB, "window.showSidebar=function(){document.title='people'};"
                        "var t=document.createElement('button');t.id='peopleTab';document.body.appendChild(t);");
    });
    onMain([] { pressHands(); });
    ASSERT_TRUE(until([&](const ShellState& s) {
      return s.currentSession == kRoomB && s.sessionTitles.at(kRoomB) == "people";
    }));
    loft_hands_update(kRoomB.c_str(), "");
    EXPECT_TRUE(until([](const ShellState& s) { return s.bar.handButtonHidden && s.barShown; }))
        << "the session on screen keeps the bar";
  });
}

}  // namespace
}  // namespace wl::desktop
