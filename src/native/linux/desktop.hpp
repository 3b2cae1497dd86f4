// What the rest of the program and the tests may ask of the desktop front end, beyond the C
// boundary. No toolkit type appears here.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "native/linux/shell_rules.hpp"

namespace wl::desktop {

// True when a display can be opened (GTK initialised); false on a headless machine, where the
// program falls back to serving the dashboard as in -headless mode.
bool displayAvailable();

// True while `window` runs its loop (from any thread).
bool loopRunning();

// Where links that leave the application go; the desktop's URI handler unless replaced (tests
// record them instead).
void setExternalOpener(std::function<void(const std::string&)> open);

// A picture of the window's state, for tests and screenshots; taken on the main thread.
struct ShellState {
  bool running = false;
  bool visible = false;
  std::optional<std::string> currentSession;
  std::vector<std::string> sessions;
  BarLayout bar;
  bool barShown = false;
  int windowWidth = 0, windowHeight = 0;
  std::string alertText;  // the primary text of the alert on screen, empty when none
  std::string alertDetail;
  std::size_t joinsWaiting = 0;
  std::string dashboardURI, dashboardTitle;
  std::map<std::string, std::string> sessionURIs, sessionTitles;
};

// Runs `work` on the main thread and waits for it (from a thread other than the main one); false
// when no window runs.
bool onMain(const std::function<void()>& work);
ShellState shellState();  // main thread only

// Test hooks on the main thread: answer the alert on screen with its button (0 = first), close
// the window as the window manager would, press the raised-hands button, a tray menu item.
void answerAlert(int button);
void closeWindow();
void pressHands();
void pressTrayItem(const std::string& label);
// Answers the open source chooser: shares its first entry (the screen), or cancels.
void answerChooser(bool share);
bool chooserOpen();
// Runs a script in the session view of `room`, or in the dashboard for an empty room.
void runScript(const std::string& room, const std::string& script);

}  // namespace wl::desktop
