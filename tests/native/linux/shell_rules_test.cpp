/*
 * Checks the window's rules on plain values, without opening a window or loading a page: where a
 * view may navigate, which page may ask for the microphone, how the session bar is laid out, and
 * in what order join requests come up. Navigation and layout are tables of input and expected
 * result, with a loop that compares each row. JoinQueue is the part that carries state between
 * calls. There next() puts a request on screen, and it gives no other until answered() has ended
 * that one, followed by dismissed() if the answer led to the notice that the room is full.
 */
#include "native/linux/shell_rules.hpp"

#include <gtest/gtest.h>

namespace wl::desktop {
namespace {

constexpr const char* kDash = "http://127.0.0.1:4100/#0123abcd";
constexpr const char* kRoom = "http://127.0.0.1:4200/r/aa11/#hosttoken";

// As the rows use them, the three flags closing a request are: true where the home is kDash and
// false where it is kRoom, then whether this is a download, then whether a click caused it. The
// expected policy and `external` are separate because a cancelled navigation may still be handed
// to the browser.
struct NavCase {
  const char* name;
  NavigationRequest req;
  Navigation policy;
  bool external;
};

TEST(NavigationPolicy, OnlyTheLoopbackOriginsLoadInside) {
  const NavCase cases[] = {
      {"dashboard elsewhere on its origin", {"http://127.0.0.1:4100/api/x", kDash, true, false, true},
       Navigation::allow, false},
      {"dashboard reload with fragment", {kDash, kDash, true, false, false}, Navigation::allow, false},
      {"session reloads its page", {"http://127.0.0.1:4200/r/aa11/", kRoom, false, false, false},
       Navigation::allow, false},
      {"session to another path of its server", {"http://127.0.0.1:4200/r/bb22/", kRoom, false, false, true},
       Navigation::cancel, false},
      {"other port", {"http://127.0.0.1:4101/", kDash, true, false, true}, Navigation::cancel, false},
      {"localhost is another host", {"http://localhost:4100/", kDash, true, false, true}, Navigation::cancel, false},
      {"https on the same host and port", {"https://127.0.0.1:4100/", kDash, true, false, true},
       Navigation::cancel, true},
      {"https link goes to the browser", {"https://example.com/docs", kDash, true, false, true},
       Navigation::cancel, true},
      {"https without a click is not opened", {"https://example.com/docs", kDash, true, false, false},
       Navigation::cancel, false},
      {"https with credentials is neither followed nor opened",
       {"https://bank.example@evil.example/", kDash, true, false, true}, Navigation::cancel, false},
      {"https with user and password", {"https://u:p@example.com/", kRoom, false, false, true},
       Navigation::cancel, false},
      {"http of another host is only cancelled", {"http://example.org/", kDash, true, false, true},
       Navigation::cancel, false},
      {"javascript scheme", {"javascript:alert(1)", kDash, true, false, true}, Navigation::cancel, false},
      {"file scheme", {"file:///etc/passwd", kDash, true, false, true}, Navigation::cancel, false},
      {"unparsable", {"http://[::1", kDash, true, false, true}, Navigation::cancel, false},
      {"a view without a home", {"http://127.0.0.1:4100/", std::nullopt, false, false, true}, Navigation::cancel,
       false},
      {"blob download", {"blob:http://127.0.0.1:4200/5e1d", kRoom, false, true, false}, Navigation::download,
       false},
      {"download from its own origin", {"http://127.0.0.1:4200/r/aa11/files/x", kRoom, false, true, false},
       Navigation::download, false},
      {"download from elsewhere", {"http://example.org/x.zip", kRoom, false, true, true}, Navigation::cancel,
       false},
      {"download from a URL without a port", {"http://127.0.0.1/x", "http://127.0.0.1/", true, true, false},
       Navigation::cancel, false},
  };
  for (const auto& c : cases) {
    auto d = decideNavigation(c.req);
    // The row's name is printed on failure, since the line number is the same for the whole table.
    EXPECT_EQ(d.policy, c.policy) << c.name;
    EXPECT_EQ(d.openExternally, c.external) << c.name;
  }
}

TEST(NavigationPolicy, MicrophoneOnlyForTheSessionPage) {
  std::optional<std::string> room = kRoom;
  // The flags are main frame, microphone, camera, in that order. The asking URL has no fragment
  // while the room's home has one, so the two cannot be compared as whole strings.
  EXPECT_TRUE(mayAskForMicrophone(room, "http://127.0.0.1:4200/r/aa11/", true, true, false));
  EXPECT_FALSE(mayAskForMicrophone(room, "http://127.0.0.1:4200/", true, false, true)) << "camera";
  EXPECT_FALSE(mayAskForMicrophone(room, "http://127.0.0.1:4200/", true, true, true)) << "camera with microphone";
  EXPECT_FALSE(mayAskForMicrophone(room, "http://127.0.0.1:4200/", false, true, false)) << "subframe";
  EXPECT_FALSE(mayAskForMicrophone(room, "http://127.0.0.1:4300/", true, true, false)) << "other port";
  EXPECT_FALSE(mayAskForMicrophone(std::nullopt, "http://127.0.0.1:4100/", true, true, false)) << "dashboard";
}

TEST(SessionBar, ButtonFramesFollowTheWindowWidth) {
  std::map<std::string, std::string> hands{{"bb", "Ana raised a hand"}};
  // At the minimum width the button spans 350..665, at the default width 630..945.
  auto narrow = layoutBar(680, 540, std::nullopt, hands);
  EXPECT_EQ(narrow.handButton, (Frame{350, 5, 315, 32}));
  auto wide = layoutBar(960, 720, std::nullopt, hands);
  EXPECT_EQ(wide.handButton, (Frame{630, 5, 315, 32}));
  // Below the minimum width both the position and the width shrink: the button ends at 280 + 208 =
  // 488, still inside the 500 wide window.
  auto tiny = layoutBar(500, 400, std::nullopt, hands);
  EXPECT_EQ(tiny.handButton.x, 280);
  EXPECT_EQ(tiny.handButton.width, 208);
}

TEST(SessionBar, WhichSessionTheHandsButtonShows) {
  // The map sorts its keys, so "aa" comes first although it is written second. That is the key
  // expected when the session on screen has no raised hand.
  std::map<std::string, std::string> hands{{"bb", "Ana raised a hand"}, {"aa", "3 people raised their hands"}};
  // `label` is the expected labelHidden, so true means that the label is not shown. An empty
  // handRoom also means that the hands button must be hidden.
  struct Case {
    std::optional<std::string> current;
    std::map<std::string, std::string> hands;
    std::optional<std::string> handRoom;
    bool bar, label, dashboardHidden;
    int contentTop, contentHeight;
  } cases[] = {
      {std::nullopt, {}, std::nullopt, false, false, false, 0, 720},
      {"cc", {}, std::nullopt, true, false, true, 42, 678},
      {std::nullopt, hands, "aa", true, true, false, 42, 678},  // dashboard shown: the smaller key
      {"bb", hands, "bb", true, true, true, 42, 678},          // the session on screen wins
      {"cc", hands, "aa", true, true, true, 42, 678},
  };
  for (const auto& c : cases) {
    auto l = layoutBar(960, 720, c.current, c.hands);
    EXPECT_EQ(l.handRoom, c.handRoom);
    EXPECT_EQ(l.barVisible, c.bar);
    EXPECT_EQ(l.handButtonHidden, !c.handRoom.has_value());
    EXPECT_EQ(l.labelHidden, c.label);
    EXPECT_EQ(l.dashboardHidden, c.dashboardHidden);
    // The bar takes 42 off the top and the content gets the rest: 720 - 42 = 678. Without a bar
    // the content starts at 0 and keeps all 720.
    EXPECT_EQ(l.content, (Frame{0, c.contentTop, 960, c.contentHeight}));
    if (c.handRoom) {
      EXPECT_EQ(l.handTitle, c.hands.at(*c.handRoom));
    }
  }
  // A window 30 high is lower than the bar; 30 - 42 would be -12, and the height must stop at 0.
  EXPECT_EQ(layoutBar(300, 30, "cc", {}).content.height, 0);
}

TEST(JoinQueue, OneAtATimeInArrivalOrderAndAtMostFortyWaiting) {
  JoinQueue q;
  auto open = [](const std::string& room) { return room != "gone"; };
  // Nothing is on screen yet, so all 46 count as waiting and the last six, m40 to m45, are turned
  // away. That m0 comes out first shows that the oldest request is not the one dropped.
  for (int i = 0; i < 46; ++i) q.push({"r", "m" + std::to_string(i), "n", "t"});
  EXPECT_EQ(q.waiting(), 40u);
  auto first = q.next(open);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->member, "m0");
  EXPECT_EQ(q.alertRoom(), "r");
  EXPECT_FALSE(q.next(open)) << "a second alert while one is up";
  // With one on screen, 45 more leave 40 waiting.
  JoinQueue up;
  up.push({"r", "first", "n", "t"});
  ASSERT_TRUE(up.next(open));
  int accepted = 0;
  // push() tells whether the request was taken. "first" has left the queue for the screen and uses
  // up none of the 40 places.
  for (int i = 0; i < 45; ++i) accepted += up.push({"r", std::to_string(i), "n", "t"}) ? 1 : 0;
  EXPECT_EQ(accepted, 40);
  up.answered(1);
  EXPECT_EQ(up.next(open)->member, "0");
}

TEST(JoinQueue, ClosedSessionsAreSkippedAndAFullRoomShowsTheNotice) {
  JoinQueue q;
  auto open = [](const std::string& room) { return room != "gone"; };
  q.push({"gone", "a", "n", "t"});
  q.push({"r", "b", "n", "t"});
  q.push({"r", "c", "n", "t"});
  // "a" is passed over because its room fails the `open` check made when its turn comes, not when
  // it was pushed.
  EXPECT_EQ(q.next(open)->member, "b");
  // A result of -1 turns the alert into the notice. The notice belongs to no room, so alertRoom()
  // is empty, yet it blocks next() until dismissed().
  q.answered(-1);
  EXPECT_EQ(q.showing(), JoinQueue::Showing::full);
  EXPECT_EQ(q.alertRoom(), std::nullopt);
  EXPECT_FALSE(q.next(open)) << "the notice is still up";
  q.dismissed();
  EXPECT_EQ(q.next(open)->member, "c");
  q.answered(0);
  EXPECT_FALSE(q.next(open));
  EXPECT_EQ(q.showing(), JoinQueue::Showing::none);
}

TEST(JoinQueue, MessageNamesTheGuestAndTheSession) {
  EXPECT_EQ(joinMessage("Ana", "Design review"),
            "Ana would like to join \u201cDesign review\u201d.\n\nThis is a guest-provided name.");
  // Names and titles come from people, so percent signs in them must appear as typed and never be
  // read as format placeholders.
  EXPECT_EQ(joinMessage("%s%n", "%@"), "%s%n would like to join \u201c%@\u201d.\n\nThis is a guest-provided name.");
}

}  // namespace
}  // namespace wl::desktop
