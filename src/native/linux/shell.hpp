// The window's state, shared by the GTK translation units of the desktop front end. Everything
// here lives and is touched on the main thread only; other threads reach it through post().
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "native/linux/shell_rules.hpp"

namespace wl::desktop {

class Tray;

struct Shell {
  std::string localURL;
  GtkWidget* window = nullptr;
  GtkWidget* menuBar = nullptr;
  GtkWidget* bar = nullptr;  // a GtkFixed, so that the raised-hands button sits at its computed place
  GtkWidget* backButton = nullptr;  // "Dashboard"
  GtkWidget* sessionLabel = nullptr;
  GtkWidget* handButton = nullptr;
  GtkWidget* views = nullptr;  // the box that holds the dashboard and the session views
  WebKitWebView* dashboard = nullptr;
  std::map<std::string, WebKitWebView*> sessions;
  std::map<std::string, std::string> sessionURLs;
  std::optional<std::string> currentSession;
  std::map<std::string, std::string> handRooms;
  std::optional<std::string> handRoom;
  JoinQueue joins;
  GtkWidget* joinAlert = nullptr;
  Tray* tray = nullptr;
  int laidOutWidth = -1, laidOutHeight = -1;
};

// The shell while `window` runs; null before and after. Main thread only.
Shell* activeShell();

// Runs `work` on the main thread's loop with the shell, later; dropped when no shell exists by
// then. Safe from any thread; never waits.
void post(std::function<void(Shell&)> work);

// Window operations used by the tray and the menu.
void showDashboard(Shell& s);
void hideDashboard(Shell& s);
void requestQuit();

// Tray item (tray.cpp).
Tray* trayCreate();
void trayDestroy(Tray* t);

// Capture objects (capture.cpp), one per session view, keyed by room.
void captureAttach(const std::string& room, const std::string& origin, WebKitUserContentManager* content,
                   GtkWindow* window);
void captureRemove(const std::string& room);

}  // namespace wl::desktop
