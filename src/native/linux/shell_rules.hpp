// The window's decisions that need no toolkit: which navigations a web view may make, where the
// session bar's parts go, and the order in which join requests are put to the host. The GTK code
// applies them; keeping them apart lets them be checked as plain tables.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wl::desktop {

// --- Navigation ------------------------------------------------------------------------------

enum class Navigation { allow, cancel, download };

struct NavigationRequest {
  std::string url;                  // the URL the web view wants to load
  std::optional<std::string> home;  // the dashboard URL, or the session's host URL; none for other views
  bool dashboard = false;           // the asking view is the dashboard
  bool wantsDownload = false;       // the page asked for a download (a link with "download", a blob)
  bool linkActivated = false;       // the user clicked a link
};

struct NavigationDecision {
  Navigation policy = Navigation::cancel;
  bool openExternally = false;  // hand the URL to the desktop's default browser
};

// Only the loopback dashboard origin (any path) and the session's own page (its path only) load
// inside; a clicked https link without credentials in it goes to the user's browser instead;
// everything else is cancelled, so a remote page never runs inside the application.
NavigationDecision decideNavigation(const NavigationRequest& r);

// The media-capture rule: only the session page's main frame, on its own http origin, may ask
// for the microphone (the user is then asked); cameras and the dashboard are always refused.
bool mayAskForMicrophone(const std::optional<std::string>& sessionURL, const std::string& origin, bool mainFrame,
                         bool microphone, bool camera);

// A script message is accepted only from the session page itself: same host, port and path.
bool samePage(const std::string& url, const std::string& home);

// --- Session bar -----------------------------------------------------------------------------

struct Frame {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

inline constexpr int kBarHeight = 42;

struct BarLayout {
  bool barVisible = false;
  std::optional<std::string> handRoom;  // the session whose raised hands the button shows
  bool handButtonHidden = true;
  std::string handTitle;
  Frame handButton;  // in the bar's coordinates (origin at its top-left corner)
  bool labelHidden = false;
  bool dashboardHidden = false;
  Frame content;  // the dashboard's or the shown session view's frame (origin top-left)
};

// `current` is the session on screen (none while the dashboard is shown); `hands` the label of
// every session with raised hands. W × H is the window's content size in pixels.
BarLayout layoutBar(int width, int height, const std::optional<std::string>& current,
                    const std::map<std::string, std::string>& hands);

// --- Join requests ---------------------------------------------------------------------------

struct JoinRequest {
  std::string room, member, name, title;
};

inline constexpr std::size_t kJoinQueueLimit = 40;

// The join requests waiting to be shown, oldest first, and what is on screen. One alert at a
// time: a join request, or the "Session is full" notice after an admission was refused.
class JoinQueue {
 public:
  enum class Showing { none, request, full };

  // Queues a request; false when 40 are already waiting (the guest stays waiting in the room).
  bool push(JoinRequest r);
  // The next request to show when nothing is on screen: requests of sessions that are no longer
  // open (`isOpen` false) are dropped on the way. None while an alert is up or nothing waits.
  template <class IsOpen>
  std::optional<JoinRequest> next(IsOpen isOpen) {
    if (showing_ != Showing::none) return std::nullopt;
    while (!waiting_.empty()) {
      JoinRequest r = std::move(waiting_.front());
      waiting_.pop_front();
      if (!isOpen(r.room)) continue;
      showing_ = Showing::request;
      current_ = r;
      return r;
    }
    return std::nullopt;
  }
  // The host answered the request on screen; `decision` is what the room said (-1: every guest
  // slot is taken, which puts up the "Session is full" notice).
  void answered(int decision);
  // The "Session is full" notice was dismissed.
  void dismissed();

  Showing showing() const { return showing_; }
  // Room of the request on screen; none while the notice or nothing is shown.
  std::optional<std::string> alertRoom() const {
    return showing_ == Showing::request ? std::optional(current_.room) : std::nullopt;
  }
  const JoinRequest& current() const { return current_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  std::deque<JoinRequest> waiting_;
  Showing showing_ = Showing::none;
  JoinRequest current_;
};

// The informative text of the join alert, with the guest's name and the session title.
std::string joinMessage(const std::string& name, const std::string& title);

}  // namespace wl::desktop
