// The real window on an Xvfb screen: `window` runs on the test's main thread, as in the program,
// while a driver thread calls the boundary's entry points and looks at the window's state.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "native/boundary.h"
#include "native/linux/capture_rules.hpp"
#include "native/linux/dialogs.hpp"
#include "native/linux/desktop.hpp"
#include "native/linux/fake_logic.hpp"
#include "native/linux/page_server.hpp"
#include "native/linux/sound_server.hpp"
#include "native/linux/status_notifier.hpp"
#include "support/sandbox.hpp"

namespace wl::desktop {
namespace {

using test::logic;
using test::waitFor;

// Room ids here are 64 characters long, and the tests below build further rooms the same way from
// other letters. One letter per room keeps ids distinct and makes a mixed-up room easy to read in
// a failure message.
const std::string kRoomA(64, 'a'), kRoomB(64, 'b');

// Copies the shell's state on the loop's thread and hands the copy to the driver thread, so a test
// reads no live window state. Each call is a new snapshot. Conditions that must hold together
// belong in one predicate of `until`, not in two calls.
ShellState state() {
  ShellState st;
  onMain([&] { st = shellState(); });
  return st;
}

// Takes a fresh snapshot for each try and gives it to the predicate, for up to 20 seconds. The
// predicate runs on the calling thread, not on the loop, so it may use the test's locals without a
// lock, but it must bear being called many times.
bool until(const std::function<bool(const ShellState&)>& pred) {
  return waitFor([&] { return pred(state()); }, std::chrono::seconds(20));
}

// With WAYLOFT_SHOT_DIR set, a picture of the screen at the states worth looking at.
void shot(const std::string& name) {
  // Both variables are checked before the sleep, so a run without pictures does not pay the 600 ms
  // at each call.
  const char* dir = std::getenv("WAYLOFT_SHOT_DIR");
  const char* display = std::getenv("DISPLAY");
  if (dir == nullptr || display == nullptr) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // let the page paint; pictures only
  // One frame is grabbed from the display, and `-y` lets a repeated run replace its earlier
  // pictures. The exit status is dropped on purpose: a picture that could not be taken does not
  // fail a test.
  std::string cmd = std::string("ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i ") + display +
                    " -frames:v 1 " + dir + "/" + name + ".png";
  (void)!std::system(cmd.c_str());
}

// The fixture shared by all the window tests. GoogleTest builds a new one per test, so the message
// counter, the list of opened links and the page server start afresh each time, while `logic()`
// lives outside it and has to be reset in SetUp.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(displayAvailable()) << "no display; run through tests/native/linux/with-display";
    logic().reset();
    // Puts a recorder in place of the real browser start, so a link that leaves the window becomes
    // an entry in `opened_`. The lock is needed because the driver thread reads the list while the
    // window runs.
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
      // onMain reports whether the call was run, so an empty call doubles as the probe for a
      // running loop. The scenario must wait for it, because the entry points depend on the loop:
      // loft_presenter_open returns 0 without one.
      ASSERT_TRUE(waitFor([] { return onMain([] {}); }, std::chrono::seconds(20))) << "the loop never ran";
      // A failing ASSERT inside the scenario only returns from that function. The destructor still
      // runs then and asks the loop to quit; without it window() would keep the main thread and
      // the join below would not be reached.
      struct Quit {
        bool* done;
        ~Quit() {
          if (!*done) request_window_quit();
        }
      } quit{&quitByScenario};
      scenario();
    });
    // Blocks until the loop ends, which is why the scenario needs a thread of its own. The join
    // must follow it: the driver uses this call's locals by reference.
    window(url.c_str());
    driver.join();
  }

  // Returns a copy made under the lock, so callers can compare or index the list while further
  // links arrive.
  std::vector<std::string> opened() {
    std::lock_guard lock(openedMu_);
    return opened_;
  }

  // The capture channel of the page at /r/cc/: each message carries a number, and its answer
  // shows in the page's title as "number|answer". post() returns that title's prefix.
  std::string post(const std::string& room, const std::string& msg) {
    // The counter goes up before use, so the first message of a test has the id 1. `msg` is pasted
    // in as JavaScript source: `{action:'stop'}` becomes post({action:'stop'},'1') and the
    // returned prefix is "1|", while a plain string has to bring its own quotes.
    std::string id = std::to_string(++asked_);
    onMain([&] { runScript(room, "post(" + msg + ",'" + id + "')"); });
    return id + "|";
  }
  // Polls the page's title until it begins with the prefix and returns the rest: "1|ok:true" gives
  // "ok:true". The bar in the prefix keeps message 1 from matching the answer to message 10. On a
  // timeout the last title is returned inside "no answer (...)", so the failing comparison shows
  // it. The room must already have a view, since `at` throws for an unknown one.
  std::string reply(const std::string& room, const std::string& prefix) {
    std::string title;
    waitFor([&] {
      title = state().sessionTitles.at(room);
      return title.rfind(prefix, 0) == 0;
    }, std::chrono::seconds(20));
    return title.rfind(prefix, 0) == 0 ? title.substr(prefix.size()) : "no answer (" + title + ")";
  }
  std::string ask(const std::string& room, const std::string& msg) { return reply(room, post(room, msg)); }
  static bool chooserShown() {
    return waitFor([] {
      bool open = false;
      onMain([&] { open = chooserOpen(); });
      return open;
    });
  }

  // Touched only by the scenario's thread, so it needs no lock.
  int asked_ = 0;

  std::mutex openedMu_;
  std::vector<std::string> opened_;
  // The pages report through their titles, which the shell state exposes: a script's result is
  // written to document.title and the test waits for that text. The server is asked for the path
  // alone, since a browser does not send the part after '#', so "/r/aa/#host" is served by the
  // "/r/aa/" entry.
  test::PageServer pages_{{
      {"/", "<title>Dashboard</title><a id=ext href='https://example.com/docs'>docs</a>"
            "<a id=cred href='https://user:pw@example.com/'>cred</a><a id=plain href='http://example.org/'>plain</a>"
            "<a id=other href='/other'>other</a>"},
      {"/other", "<title>Other</title>"},
      {"/r/aa/", "<title>Session A</title><a id=away href='/r/bb/'>away</a><a id=ext href='https://example.com/s'>s</a>"
                 "<script>document.title += window.wayloftNative === true ? ' native' : ' plain'</script>"},
      {"/r/bb/", "<title>Session B</title>"},
      {"/r/dd/", "<title>Dialogs</title><a id=notes download='notes.txt'>notes</a><a id=other download='other.txt'>o</a>"
                 "<script>for(const id of ['notes','other'])document.getElementById(id).href="
                 "URL.createObjectURL(new Blob(['hello from '+id]));"
                 "function ask(){document.title=confirm('Delete \u201cnotes\u201d?')?'yes':'no'}"
                 "function media(c){navigator.mediaDevices.getUserMedia(c).then(function(s){"
                 "s.getTracks().forEach(function(t){t.stop()});document.title='granted'},"
                 "function(e){document.title='denied:'+e.name})}</script>"},
      {"/r/cc/", "<title>Capture</title><style>html,body{margin:0;height:100%;background:rgb(0,128,255)}</style>"
                 "<script>function post(m,id){window.webkit.messageHandlers.loftCapture.postMessage(m).then("
                 "function(r){document.title=id+'|ok:'+r},function(e){document.title=id+'|err:'+(e&&e.message||e)})}"
                 "</script>"},
  }};
};

TEST_F(Shell, ClosingHidesTheWindowAndTheTrayBringsTheDashboardBack) {
  run(pages_.url("/#token"), [&] {
    ASSERT_TRUE(until([](const ShellState& s) { return s.visible && s.dashboardURI.find("/#token") != std::string::npos; }));
    EXPECT_EQ(state().windowWidth, 960);
    EXPECT_EQ(state().windowHeight, 720);
    // The dashboard has no bar while no hand is raised. The same check turns true once a session
    // view is on screen and false again when the tray returns to the dashboard.
    EXPECT_FALSE(state().barShown);
    onMain([] { closeWindow(); });
    // `running` is checked along with `visible`, because a close that ended the loop would also
    // take the window off the screen.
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

// Uses its own driver instead of run(), whose guard asks the loop to quit at the end of the
// scenario and would hide a tray entry that does nothing. Here only the tray entry ends the loop,
// so window() returning is itself the proof.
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

// The tray as the desktop sees it: the item registers with the session's watcher, its menu is
// read over dbusmenu, and a host's click on an entry acts on the window.
TEST_F(Shell, TheTrayItemRegistersAndItsMenuDrivesTheWindow) {
  // Created before the loop starts, so the watcher is already on the bus when the tray item looks
  // for one, and it outlives the whole run.
  test::StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.ok()) << "no private bus; run through tests/native/linux/with-display";
  run(pages_.url("/#t"), [&] {
    ASSERT_TRUE(waitFor([&] { return !watcher.items().empty(); }, std::chrono::seconds(20)))
        << "the item never registered";
    test::TrayHost host(watcher.items()[0]);
    EXPECT_EQ(host.property("Id"), "wayloft");
    EXPECT_EQ(host.property("Title"), "Wayloft");
    EXPECT_EQ(host.property("Status"), "Active");
    std::vector<std::string> labels;
    // The menu is read again until it is complete, and the labels are cleared on each try so that
    // partial reads do not add up. The separator counts as an entry: three commands and one "-"
    // make 4.
    ASSERT_TRUE(waitFor([&] {
      labels.clear();
      for (const auto& e : host.menu())
        if (e.visible && e.enabled) labels.push_back(e.label);
      return labels.size() == 4;
    })) << ::testing::PrintToString(labels);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Dashboard", "Run in Background", "-", "Quit and Stop Tunnels"}));

    ASSERT_TRUE(until([](const ShellState& s) { return s.visible; }));
    onMain([] { closeWindow(); });
    ASSERT_TRUE(until([](const ShellState& s) { return !s.visible; }));
    // A true result only says that the click was sent. Its effect on the window comes later, so a
    // wait follows each click.
    ASSERT_TRUE(host.click("Open Dashboard"));
    EXPECT_TRUE(until([](const ShellState& s) { return s.visible && !s.currentSession; }));
    ASSERT_TRUE(host.click("Run in Background"));
    EXPECT_TRUE(until([](const ShellState& s) { return s.running && !s.visible; }));
    ASSERT_TRUE(host.click("Quit and Stop Tunnels"));
    // Asks loopRunning() rather than the shell state, because reading the state needs the loop
    // that is expected to be gone.
    EXPECT_TRUE(waitFor([] { return !loopRunning(); }, std::chrono::seconds(20))) << "the loop still runs";
  });
}

TEST_F(Shell, LinksLeaveOnlyThroughTheBrowser) {
  run(pages_.url("/#t"), [&] {
    ASSERT_TRUE(until([](const ShellState& s) { return s.dashboardTitle == "Dashboard"; }));
    // An empty room name makes runScript act on the dashboard. The three links are clicked in this
    // order, so the one that is allowed out comes first and the refused ones follow.
    for (const char* id : {"ext", "cred", "plain"})
      onMain([id] { runScript("", std::string("document.getElementById('") + id + "').click()"); });
    // Only the https link without credentials reached the browser; the view stayed.
    ASSERT_TRUE(waitFor([&] { return !opened().empty(); }));
    onMain([] { runScript("", "document.getElementById('other').click()"); });
    ASSERT_TRUE(until([](const ShellState& s) { return s.dashboardTitle == "Other"; }))
        << "the dashboard may move on its own origin";
    // The whole list is compared, and only after the dashboard has moved to another page, so a
    // refused link that slipped out after the first one still shows up as an extra entry.
    EXPECT_EQ(opened(), std::vector<std::string>{"https://example.com/docs"});
  });
}

TEST_F(Shell, SessionViewsOpenOnceAndCarryTheNativeFlag) {
  run(pages_.url("/#t"), [&] {
    std::string hostA = pages_.url("/r/aa/#host");
    ASSERT_EQ(loft_presenter_open(kRoomA.c_str(), hostA.c_str()), 1);
    ASSERT_TRUE(until([&](const ShellState& s) {
      // The page adds " native" from an inline script while it loads, so this title appears only
      // if the flag was set before the page's own scripts ran. A flag set later would leave
      // "Session A plain".
      return s.sessionTitles.count(kRoomA) != 0 && s.sessionTitles.at(kRoomA) == "Session A native";
    }));
    EXPECT_EQ(state().sessionURIs.at(kRoomA), hostA);
    // The away link is cancelled: a session view only reloads its own page.
    onMain([&] { runScript(kRoomA, "document.getElementById('away').click()"); });
    // Clicked after the away link, so when this address reaches the recorder the earlier click has
    // been run as well, and the check of the view's address below means something.
    onMain([&] { runScript(kRoomA, "document.getElementById('ext').click()"); });
    ASSERT_TRUE(waitFor([&] { return opened().size() == 1; }));
    EXPECT_EQ(opened()[0], "https://example.com/s");
    EXPECT_EQ(state().sessionURIs.at(kRoomA), hostA) << "the away link was followed";
    // Opening it again only brings it back.
    onMain([] { pressTrayItem("Open Dashboard"); });
    ASSERT_EQ(loft_presenter_open(kRoomA.c_str(), hostA.c_str()), 1);
    ASSERT_TRUE(until([&](const ShellState& s) { return s.currentSession == kRoomA; }));
    // The second open used the same room id, so there must still be one view: the room is the key,
    // and opening it again selects the view that exists.
    EXPECT_EQ(state().sessions.size(), 1u);
    loft_presenter_close(kRoomA.c_str());
    EXPECT_TRUE(until([](const ShellState& s) { return s.sessions.empty() && !s.currentSession; }));
  });
}

// Looks for a dialog on the loop's thread and gives its description, or an empty optional when
// none is on screen. Callers wait for a value before they dereference it.
std::optional<test::DialogView> dialog() {
  std::optional<test::DialogView> d;
  onMain([&] { d = test::dialogOnScreen(); });
  return d;
}

// Presses the button with this label, where an empty label closes the dialog as the window manager
// would. The folder matters to the save dialog only. The result stays false when the call did not
// get through to a dialog.
bool answer(const std::string& label, const std::string& folder = "") {
  bool done = false;
  onMain([&] { done = test::answerDialog(label, folder); });
  return done;
}

::testing::AssertionResult titled(const std::string& room, const std::string& title) {
  // Keeps the last title the predicate saw, so a failure can say what was there instead. A room
  // without a view reads as "(no view)", because `at` would throw here while the view is still
  // being created.
  std::string seen;
  if (until([&](const ShellState& s) {
        seen = s.sessionTitles.count(room) ? s.sessionTitles.at(room) : "(no view)";
        return seen == title;
      }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the title is \u201c" << seen << "\u201d";
}

TEST_F(Shell, ConfirmDialogsAnswerTheirPageAndDefaultToCancel) {
  const std::string room(64, 'd');
  run(pages_.url("/#t"), [&] {
    ASSERT_EQ(loft_presenter_open(room.c_str(), pages_.url("/r/dd/#h").c_str()), 1);
    ASSERT_TRUE(titled(room, "Dialogs"));
    struct Case {
      std::string button, title;
    };
    // The empty button: the dialog closed by the window manager.
    for (const Case& c : {Case{"Continue", "yes"}, Case{"Cancel", "no"}, Case{"", "no"}}) {
      // Wipes the last round's answer. Two rounds in a row expect "no", so without this the closed
      // dialog would pass on the title left by Cancel.
      onMain([&] { runScript(room, "document.title='asking'"); });
      ASSERT_TRUE(titled(room, "asking"));
      onMain([&] { runScript(room, "ask()"); });
      ASSERT_TRUE(waitFor([] { return dialog().has_value(); })) << c.button;
      auto d = *dialog();
      EXPECT_EQ(d.text, "Wayloft");
      EXPECT_EQ(d.secondary, "Delete \u201cnotes\u201d?");
      EXPECT_EQ(d.style, "warning");
      EXPECT_EQ(d.buttons, (std::vector<std::string>{"Cancel", "Continue"}));
      EXPECT_EQ(d.defaultButton, "Cancel") << "Return must not confirm";
      EXPECT_EQ(d.focusedButton, "Cancel");
      EXPECT_TRUE(d.modal && d.onMainWindow);
      if (c.button == "Continue") shot("confirm");
      ASSERT_TRUE(answer(c.button));
      EXPECT_TRUE(titled(room, c.title)) << c.button;
      // The old dialog must be gone before the next round starts, or that round could read and
      // answer it in place of its own.
      EXPECT_TRUE(waitFor([] { return !dialog(); }));
    }
  });
}

TEST_F(Shell, DownloadsGoWhereTheSaveDialogSays) {
  const std::string room(64, 'd');
  test::Sandbox box;
  // The user's Downloads folder, where the dialog opens.
  std::string downloads = box.path() + "/Downloads";
  box.write("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads + "\"\n");
  ::mkdir(downloads.c_str(), 0700);
  // The variable is set before the cache is reloaded, because GLib keeps the user's special
  // folders after the first lookup. Both steps come before the window starts, so the save dialog
  // opens in the sandbox and not in the real Downloads folder.
  setenv("XDG_CONFIG_HOME", (box.path() + "/config").c_str(), 1);
  g_reload_user_special_dirs_cache();
  run(pages_.url("/#t"), [&] {
    ASSERT_EQ(loft_presenter_open(room.c_str(), pages_.url("/r/dd/#h").c_str()), 1);
    ASSERT_TRUE(titled(room, "Dialogs"));
    // Cancelled: the download goes nowhere.
    onMain([&] { runScript(room, "document.getElementById('other').click()"); });
    ASSERT_TRUE(waitFor([] { return dialog() && dialog()->fileChooser; }, std::chrono::seconds(20)));
    EXPECT_EQ(dialog()->fileName, "other.txt");
    EXPECT_EQ(dialog()->folder, downloads);
    EXPECT_TRUE(dialog()->modal && dialog()->onMainWindow);
    ASSERT_TRUE(answer("Cancel", downloads));
    ASSERT_TRUE(waitFor([] { return !dialog(); }));
    // Saved: the suggested name in the chosen folder, with the blob's bytes.
    onMain([&] { runScript(room, "document.getElementById('notes').click()"); });
    ASSERT_TRUE(waitFor([] { return dialog() && dialog()->fileChooser; }, std::chrono::seconds(20)));
    EXPECT_EQ(dialog()->fileName, "notes.txt");
    shot("save-dialog");
    ASSERT_TRUE(answer("Save", downloads));
    // The content is compared rather than the file's existence, so a file that is still being
    // written just means another try.
    EXPECT_TRUE(waitFor([&] { return test::readFile(downloads + "/notes.txt") == "hello from notes"; }));
    // Checked last: the cancelled download came first, so a file wrongly written for it would have
    // had the whole second download to appear in this list.
    EXPECT_EQ(test::folderNames(downloads), std::vector<std::string>{"notes.txt"}) << "the cancelled one was saved";
  });
}

TEST_F(Shell, OnlyTheSessionPageMayAskForTheMicrophone) {
  const std::string denied(64, 'd'), allowed(64, 'e');
  run(pages_.url("/#t"), [&] {
    // WebKit holds back the requests of a view that is not on screen: each room in turn.
    auto open = [&](const std::string& room) {
      // An ASSERT in this lambda ends the lambda and not the scenario, so a view that failed to
      // open shows up again in the steps after it.
      ASSERT_EQ(loft_presenter_open(room.c_str(), pages_.url("/r/dd/#h").c_str()), 1);
      ASSERT_TRUE(titled(room, "Dialogs"));
      // Gives the view simulated capture devices, so the request reaches the permission question
      // on a machine without a microphone.
      onMain([&] { test::mockCaptureDevices(room); });
    };
    open(denied);
    // A camera is never asked for.
    onMain([&] { runScript(denied, "media({video:true})"); });
    ASSERT_TRUE(titled(denied, "denied:NotAllowedError"));
    // Checked once the page has its refusal, so the camera request is settled by then and a
    // missing dialog is not just a slow one.
    EXPECT_FALSE(dialog().has_value());
    // The title still holds the camera's "denied:NotAllowedError". Setting it to "asking" in the
    // same script keeps the later check from passing before the microphone question is answered.
    onMain([&] { runScript(denied, "document.title='asking';media({audio:true})"); });
    ASSERT_TRUE(waitFor([] { return dialog().has_value(); }, std::chrono::seconds(20)));
    auto d = *dialog();
    EXPECT_EQ(d.text, "Allow the session to use your microphone?");
    EXPECT_EQ(d.secondary, "Admitted guests will hear you while the microphone is on.");
    EXPECT_EQ(d.buttons, (std::vector<std::string>{"Don\u2019t Allow", "Allow"}));
    EXPECT_TRUE(d.modal && d.onMainWindow);
    shot("microphone");
    ASSERT_TRUE(answer("Don\u2019t Allow"));
    EXPECT_TRUE(titled(denied, "denied:NotAllowedError"));
    open(allowed);
    onMain([&] { runScript(allowed, "media({audio:true})"); });
    ASSERT_TRUE(waitFor([] { return dialog().has_value(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(answer("Allow"));
    EXPECT_TRUE(titled(allowed, "granted"));
  });
}

TEST_F(Shell, JoinRequestsAreAskedOneAtATime) {
  run(pages_.url("/#t"), [&] {
    ASSERT_EQ(loft_presenter_open(kRoomA.c_str(), pages_.url("/r/aa/#h").c_str()), 1);
    // Hides the window first, so `visible` in the wait below can come only from the join request.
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
      // The driver changes the answer under the lock because the loop's side uses the same object.
      // With -1 the next Admit is refused for lack of room, which has to bring up the notice
      // instead of the next request.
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
      // Set back before the notice is answered. Index 0 now presses the notice's own button and
      // not Admit, so it adds no decision.
      logic().decideResult = 1;
    }
    onMain([] { answerAlert(0); });
    ASSERT_TRUE(until([](const ShellState& s) { return s.alertDetail.rfind("Di ", 0) == 0; }));
    onMain([] { answerAlert(1); });  // Decline
    ASSERT_TRUE(until([](const ShellState& s) { return s.alertText.empty(); }));
    // Four requests and a notice leave three decisions. Bo's is listed with allow 1 although it
    // was refused, since the list holds what was asked for and not the result; Cy had no view and
    // does not appear.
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
      // With 0 the decline finds no room to act on. The next request must come up all the same, so
      // the queue may not depend on a successful decision.
      std::lock_guard lock(logic().mu);
      logic().decideResult = 0;  // the room has detached already
    }
    loft_presenter_close(kRoomA.c_str());
    ASSERT_TRUE(until([](const ShellState& s) { return s.alertDetail.rfind("Cy ", 0) == 0; }));
    auto d = logic().decided();
    // One decision for two requests of the closed room: the one on screen is declined, and the one
    // waiting behind it goes without a call.
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].member, "m1");
    EXPECT_EQ(d[0].allow, 0);
  });
}

TEST_F(Shell, FortyRequestsWaitBehindTheOneOnScreen) {
  run(pages_.url("/#t"), [&] {
    ASSERT_EQ(loft_presenter_open(kRoomA.c_str(), pages_.url("/r/aa/#h").c_str()), 1);
    // Sends more requests than the queue takes. The count has to settle at 40, so a room full of
    // knocking guests cannot grow the queue without end.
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
    // An empty text clears the room's raised hands. Room B's are still up, so the bar must move on
    // to them instead of hiding its button.
    loft_hands_update(kRoomA.c_str(), "");
    ASSERT_TRUE(until([&](const ShellState& s) { return s.bar.handRoom == kRoomB; }));
    // The button opens that session; the page's People panel is asked for. The page is loaded
    // first, or a late load would replace what the script adds.
    ASSERT_TRUE(until([&](const ShellState& s) {
      return s.sessionTitles.count(kRoomB) != 0 && s.sessionTitles.at(kRoomB).rfind("Session B", 0) == 0;
    }));
    // The served page has neither a sidebar function nor a People tab, so the script adds both.
    // Calling the function changes the title to "people", which makes the request to open the
    // panel visible to the test.
    onMain([&] {
      runScript(kRoomB, "window.showSidebar=function(){document.title='people'};"
                        "var t=document.createElement('button');t.id='peopleTab';document.body.appendChild(t);");
    });
    onMain([] { pressHands(); });
    // Both conditions sit in one predicate, because the button has to switch the view and reach
    // the page's panel.
    ASSERT_TRUE(until([&](const ShellState& s) {
      return s.currentSession == kRoomB && s.sessionTitles.at(kRoomB) == "people";
    }));
    loft_hands_update(kRoomB.c_str(), "");
    EXPECT_TRUE(until([](const ShellState& s) { return s.bar.handButtonHidden && s.barShown; }))
        << "the session on screen keeps the bar";
  });
}

TEST_F(Shell, TheCaptureChannelSharesTheScreenThroughTheEncoder) {
  const std::string room(64, 'c');
  run(pages_.url("/#t"), [&] {
    ASSERT_EQ(loft_presenter_open(room.c_str(), pages_.url("/r/cc/#h").c_str()), 1);
    ASSERT_TRUE(until([&](const ShellState& s) { return s.sessionTitles.count(room) && s.sessionTitles.at(room) == "Capture"; }));
    // An object with an unknown action is told so, while a string or an array is turned away as
    // not allowed: the shape of the message is judged apart from its action.
    EXPECT_EQ(ask(room, "{action:'bogus'}"), "err:Unknown capture action");
    EXPECT_EQ(ask(room, "'start'"), "err:Not allowed");
    EXPECT_EQ(ask(room, "[1]"), "err:Not allowed");
    // The same well-formed start is refused at 0 and gets as far as the chooser at 1, so the
    // refusal comes from the presenter check and not from the message.
    logic().allowed = 0;
    EXPECT_EQ(ask(room, "{action:'start'}"), "err:Only the current presenter can share");
    logic().allowed = 1;

    // A second start while the chooser is open is refused; cancelling answers the first.
    std::string first = post(room, "{action:'start',quality:720}");
    ASSERT_TRUE(chooserShown());
    EXPECT_EQ(ask(room, "{action:'start'}"), "err:Finish the open sharing picker first");
    onMain([] { answerChooser(false); });
    // The first start was message 5 and the refused second one message 6. Its answer arrives last
    // and replaces the title, so waiting for "5|" works although "6|" has been read already.
    EXPECT_EQ(reply(room, first), "err:Sharing cancelled");

    // With system audio asked for and no sound server on this machine, the screen still goes out.
    std::string second = post(room, "{action:'start',quality:720,audio:true}");
    ASSERT_TRUE(chooserShown());
    onMain([] { answerChooser(true); });
    ASSERT_EQ(reply(room, second), "ok:true");
    shot("capturing");
    // A keyframe on request, between the ones of the interval (frames 30 and 60 at 720).
    ASSERT_TRUE(waitFor([] {
      std::lock_guard lock(logic().mu);
      // Frame 38 lies past the regular keyframe at 30, and eight frames later is 46, still short
      // of the one at 60. A keyframe seen in that stretch is therefore the requested one.
      return logic().video.size() >= 38;
    }, std::chrono::seconds(20)));
    std::size_t requestedAt = 0;
    {
      std::lock_guard lock(logic().mu);
      requestedAt = logic().video.size();
    }
    loft_capture_keyframe(room.c_str());
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(logic().mu);
      return logic().video.size() >= requestedAt + 8;
    }, std::chrono::seconds(20)));
    EXPECT_EQ(ask(room, "{action:'stop'}"), "ok:true");
    std::vector<std::vector<unsigned char>> video;
    std::vector<test::Status> statuses;
    {
      std::lock_guard lock(logic().mu);
      video = logic().video;
      statuses = logic().statuses;
    }
    bool forced = false;
    for (std::size_t i = requestedAt; i < requestedAt + 8 && i < video.size(); ++i) {
      auto types = nalTypes(video[i]);
      // In H.264, types 7 and 8 are the sequence and picture parameter sets. A frame that starts
      // with both and has at least one more unit is taken as the keyframe; frames between
      // keyframes are expected to lack them.
      forced = forced || (types.size() >= 3 && types[0] == 7 && types[1] == 8);
    }
    EXPECT_TRUE(forced) << "no keyframe within 8 frames of the request";
    // The first status says sharing is on and the last says it is off. Both messages are empty, so
    // neither the missing sound server nor the stop was reported as an error.
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.front().active, 1);
    EXPECT_EQ(statuses.front().message, "");
    EXPECT_EQ(statuses.back().active, 0);
    EXPECT_EQ(statuses.back().message, "");

    // The 1280 × 800 screen at 720 lines is 1152 × 720; below its middle (where the pointer is
    // drawn) it shows the page's blue, and no trace of the closed chooser.
    test::Sandbox box;
    if (const char* keep = std::getenv("WAYLOFT_SHOT_DIR")) {
      std::ofstream out(std::string(keep) + "/screen.h264", std::ios::binary);
      for (const auto& au : video) out.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
    }
    {
      // The encoded frames are written one after another with nothing between them, which gives a
      // raw H.264 stream that ffprobe and ffmpeg can read as it stands.
      std::ofstream out(box.file("screen.h264"), std::ios::binary);
      for (const auto& au : video) out.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
    }
    std::string cmd = "ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + box.file("screen.h264") + "'";
    std::string size;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p) != nullptr) size += buf;
      ::pclose(p);
    }
    EXPECT_EQ(size, "1152,720\n");
    // Cuts 2 by 2 pixels at x 576, the middle of 1152, and y 520, below the middle line at 360. As
    // rgb24 that is 2 * 2 * 3 = 12 bytes per frame.
    cmd = "ffmpeg -v error -i '" + box.file("screen.h264") + "' -vf crop=2:2:576:520 -f rawvideo -pix_fmt rgb24 -";
    std::string rgb;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) rgb.append(buf, n);
      ::pclose(p);
    }
    ASSERT_GE(rgb.size(), 12u);
    // The last 12 bytes are the last frame, and the first three of them are one pixel. The last
    // frame is the one to look at, since the chooser has had the most time to vanish.
    std::string last = rgb.substr(rgb.size() - 12, 3);
    // The casts matter because char may be signed, and 255 would then read as -1. The margin of 16
    // allows for the change of colour space and the lossy encoding.
    EXPECT_NEAR(static_cast<unsigned char>(last[0]), 0, 16);
    EXPECT_NEAR(static_cast<unsigned char>(last[1]), 128, 16);
    EXPECT_NEAR(static_cast<unsigned char>(last[2]), 255, 16);
  });
}

// The power of `frequency` in one channel of interleaved stereo at 48 kHz (one DFT bin).
double tonePower(const std::vector<float>& stereo, std::size_t first, std::size_t frames, int channel,
                 double frequency) {
  // The sums against a cosine and a sine are squared and added, so the tone's phase does not
  // matter. A sine of amplitude A gives A * A / 4, so 0.5 gives 0.0625.
  double re = 0, im = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    // `first` and `i` count frames and each frame holds two samples, so the index is doubled
    // before the channel is added: frame 3 of channel 1 is sample 7.
    double x = stereo[(first + i) * 2 + static_cast<std::size_t>(channel)];
    double w = 2 * M_PI * frequency * static_cast<double>(i) / 48000.0;
    re += x * std::cos(w);
    im += x * std::sin(w);
  }
  return (re * re + im * im) / static_cast<double>(frames * frames);
}

// The median of that power over the 100 ms blocks from half a second in to the end. A bin of 10 Hz
// keeps the tone whole when the sound server's clock correction moves it by a hertz or two, which a
// one-second bin would not (on a loaded machine it corrects harder), and the median passes over a
// block that a late wake-up of the player left short.
double medianTonePower(const std::vector<float>& stereo, int channel, double frequency) {
  constexpr std::size_t block = 4800;
  std::vector<double> powers;
  // Skips 24000 frames, the first half second, and takes whole blocks only. Three seconds are
  // 144000 frames, which leaves (144000 - 24000) / 4800 = 25 blocks.
  for (std::size_t first = 24000; (first + block) * 2 <= stereo.size(); first += block)
    powers.push_back(tonePower(stereo, first, block, channel, frequency));
  // A recording too short for one block counts as silence, so the check for a minimum power fails
  // instead of reading an empty list.
  if (powers.empty()) return 0;
  // Puts only the middle value in its place, which is all that is needed. With 25 blocks that is
  // index 12, and with an even count it is the upper of the two middle ones.
  std::nth_element(powers.begin(), powers.begin() + static_cast<std::ptrdiff_t>(powers.size() / 2), powers.end());
  return powers[powers.size() / 2];
}

TEST_F(Shell, SystemAudioIsTheSoundServersMonitorAs48kHzStereo) {
  test::Sandbox box;
  // Started before the window, so the capture finds this server when it connects. The sandbox is
  // declared first and is thus destroyed last, which keeps the folder with the socket in place
  // until the server has ended.
  test::SoundServer sound(box.path(), 1000);
  ASSERT_TRUE(sound.ok()) << sound.error();
  const std::string room(64, 'c');
  run(pages_.url("/#t"), [&] {
    ASSERT_EQ(loft_presenter_open(room.c_str(), pages_.url("/r/cc/#h").c_str()), 1);
    ASSERT_TRUE(titled(room, "Capture"));
    std::string started = post(room, "{action:'start',quality:360,audio:true}");
    ASSERT_TRUE(chooserShown());
    onMain([] { answerChooser(true); });
    ASSERT_EQ(reply(room, started), "ok:true");
    EXPECT_TRUE(waitFor([] {
      std::lock_guard lock(logic().mu);
      // Samples are interleaved, so three seconds are 3 * 48000 * 2 = 288000 floats. The check
      // around it does not end the scenario, so the stop below is still sent when too little sound
      // arrives.
      return logic().audio.size() >= 3 * 48000 * 2;
    }, std::chrono::seconds(20))) << "three seconds of sound";
    EXPECT_EQ(ask(room, "{action:'stop'}"), "ok:true");
  });
  std::vector<float> audio;
  {
    std::lock_guard lock(logic().mu);
    audio = logic().audio;
  }
  ASSERT_GE(audio.size(), 3u * 48000 * 2);
  // The 1 kHz tone in both channels, at 48 kHz (any other rate would move it: 44.1 kHz read as
  // 48 kHz puts it at 1088 Hz), well above other frequencies. The player's sine at half volume
  // gives a power of 0.0625.
  for (int channel : {0, 1}) {
    double tone = medianTonePower(audio, channel, 1000);
    EXPECT_GT(tone, 0.01) << "channel " << channel << " is silent";
    // A factor of 100 in power is a factor of 10 in amplitude. 900 and 2000 Hz lie whole bins away
    // from the tone and pick up next to nothing from it; at 1088 Hz a clean tone leaks less than a
    // thousandth of its power.
    for (double other : {900.0, 1088.0, 2000.0})
      EXPECT_GT(tone, 100 * medianTonePower(audio, channel, other)) << "channel " << channel << " at " << other;
  }
}

}  // namespace
}  // namespace wl::desktop
