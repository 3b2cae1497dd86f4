// The dialogs the window puts on screen, as a test reads and answers them through GTK itself, on
// the main thread (inside onMain).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wl::test {

struct DialogView {
  bool fileChooser = false;
  std::string text, secondary;  // a message dialog's primary and secondary text
  std::string style;            // "warning", "question", "info", "error" or "other"
  std::vector<std::string> buttons;  // in order, as labelled
  std::string defaultButton, focusedButton;  // labels, empty when none
  std::string fileName;  // a file chooser's name field
  std::string folder;    // the folder a file chooser shows
  bool modal = false, onMainWindow = false;  // transient for the application's window
};

// The dialog on screen (the newest visible dialog window), if any. Main thread only.
std::optional<DialogView> dialogOnScreen();
// Ends the dialog on screen with the button labelled `label`, or as the window manager's close
// button does for an empty label; false when there is no dialog or no such button. A file chooser
// saving first goes to `folder` (when given). Main thread only.
bool answerDialog(const std::string& label, const std::string& folder = "");

// Gives the session view of `room` WebKit's stand-in microphone and camera, for a machine without
// either. Main thread only.
void mockCaptureDevices(const std::string& room);

}  // namespace wl::test
