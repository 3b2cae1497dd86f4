// The native boundary from the front end's side: the headless entry points, the five exported
// callbacks with their guards, and what a room does with each call (a recording front end stands
// in for the desktop one).
#include <cstring>
#include <mutex>

#include "native/boundary.h"
#include "native/front_end.hpp"
#include "sessions/room_fixture.hpp"

namespace wl::sessions {
namespace {

// Records every call the room makes toward the front end, as one line each.
class RecordingFrontEnd final : public NativeFrontEnd {
 public:
  bool openSucceeds = true;

  Status openPresenter(const std::string& room, const std::string& url) override {
    record("open " + room + " " + url);
    if (!openSucceeds) return fail("Presenter controls are available in the desktop application", 400);
    return {};
  }
  void closePresenter(const std::string& room) override { record("close " + room); }
  void stopCapture(const std::string& room) override { record("stop " + room); }
  void requestKeyframe(const std::string& room) override { record("keyframe " + room); }
  void notifyJoin(const std::string& room, const std::string& member, const std::string& name,
                  const std::string& title) override {
    record("join " + room.substr(0, 4) + " " + member + " " + name + " " + title);
  }
  void notifyHands(const std::string&, const std::string& label) override { record("hands " + label); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(Headless, EntryPointsAnswerAsWithoutAnApplicationLoop) {
  EXPECT_EQ(loft_presenter_open("room", "http://127.0.0.1:1/r/x/#t"), 0);
  EXPECT_EQ(pick_shared_files(0), nullptr);
  EXPECT_EQ(pick_shared_files(1), nullptr);
  char* out = reinterpret_cast<char*>(&out);  // not left pointing anywhere
  EXPECT_NE(load_profiles(&out), 0);
  EXPECT_EQ(out, nullptr);
  loft_capture_fixture("room", 30);  // nothing to encode: returns at once
  auto s = native::openNativePresenter("room", "http://127.0.0.1:1/");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Presenter controls are available in the desktop application");
  EXPECT_EQ(s.error().status, 400);
}

TEST(Callbacks, UnknownRoomsAndBadArgumentsAreHarmless) {
  const std::string unknown(64, 'a');
  const std::uint8_t bytes[8] = {0, 0, 0, 1, 0x65, 0, 0, 0};
  EXPECT_EQ(loft_native_allowed(unknown.c_str()), 0);
  EXPECT_EQ(loft_native_allowed(nullptr), 0);
  EXPECT_EQ(loft_native_decide(unknown.c_str(), "member", 1), 0);
  EXPECT_EQ(loft_native_decide(nullptr, nullptr, 0), 0);
  loft_native_status(unknown.c_str(), 1, "");
  loft_native_status(nullptr, 0, nullptr);
  loft_native_video(unknown.c_str(), bytes, sizeof bytes, 3000);
  loft_native_video(nullptr, nullptr, 100, 3000);
  loft_native_audio(unknown.c_str(), bytes, sizeof bytes);
  loft_native_audio(nullptr, nullptr, 8);
}

// A room with the headless front end: attaching fails and leaves nothing registered.
TEST_F(RoomFixture, HeadlessAttachLeavesNothingRegistered) {
  auto s = room_->attachNative();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Presenter controls are available in the desktop application");
  EXPECT_EQ(nativeRoom(host()), nullptr);
  EXPECT_EQ(loft_native_allowed(host().c_str()), 0);
  EXPECT_FALSE(state(host())["nativeAttached"].get<bool>());
}

class NativeRoom : public RoomFixture {
 protected:
  NativeRoom() {
    recorder_ = std::make_shared<RecordingFrontEnd>();
    native_ = recorder_;
  }
  void attach() {
    auto s = room_->attachNative();
    ASSERT_TRUE(s.ok()) << s.error().message;
  }
  const char* key() const { return room_->hostToken().c_str(); }
  void audio(const std::string& bytes) {
    loft_native_audio(key(), reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  }
  http::ClientResponse fetchAudio(const std::string& token) { return call("GET", "native/audio", "", token); }

  std::shared_ptr<RecordingFrontEnd> recorder_;
};

TEST_F(NativeRoom, AttachReportsHandsAndEveryWaitingGuest) {
  Guest a = join("Ada"), b = join("Bob");
  attach();
  auto calls = recorder_->take();
  const std::string k = host().substr(0, 4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "open " + host() + " " + room_->hostURL());
  EXPECT_EQ(calls[1], "hands ");
  EXPECT_EQ(calls[2], "join " + k + " " + a.id + " Ada Demo day");
  EXPECT_EQ(calls[3], "join " + k + " " + b.id + " Bob Demo day");
  EXPECT_EQ(loft_native_allowed(key()), 1);
  EXPECT_TRUE(state(host())["nativeAttached"].get<bool>());

  // Later requests reach the native side as they come.
  Guest c = join("Cy");
  EXPECT_EQ(recorder_->take(), std::vector<std::string>{"join " + k + " " + c.id + " Cy Demo day"});

  // Handing the presentation to a guest: not allowed natively any more.
  Guest d = admitted("Dee");
  ASSERT_EQ(act(host(), {{"action", "present"}, {"member", d.id}}).status, 200);
  EXPECT_EQ(loft_native_allowed(key()), 0);
}

TEST_F(NativeRoom, RefusedAttachUndoesTheRegistration) {
  recorder_->openSucceeds = false;
  EXPECT_FALSE(room_->attachNative().ok());
  EXPECT_EQ(nativeRoom(host()), nullptr);
  EXPECT_EQ(loft_native_decide(key(), "x", 1), 0);
}

TEST_F(NativeRoom, ClosingDetachesAndLateCallsDoNothing) {
  Guest g = join("Ada");
  attach();
  std::string token = host();
  room_->close();
  auto calls = recorder_->calls();
  EXPECT_EQ(calls.back(), "close " + token);
  EXPECT_EQ(nativeRoom(token), nullptr);
  EXPECT_EQ(loft_native_allowed(token.c_str()), 0);
  EXPECT_EQ(loft_native_decide(token.c_str(), g.id.c_str(), 1), 0);
  loft_native_status(token.c_str(), 1, "");
}

TEST_F(NativeRoom, Decisions) {
  attach();
  Guest declined = join("Eve");
  EXPECT_EQ(loft_native_decide(key(), declined.id.c_str(), 0), 1);
  EXPECT_EQ(state(declined.token)["self"]["status"], "removed");
  EXPECT_EQ(loft_native_decide(key(), declined.id.c_str(), 1), 0) << "no longer waiting";
  EXPECT_EQ(loft_native_decide(key(), "nobody", 1), 0);

  // Slots 1 to 7 go to the first seven admitted; the eighth guest waits for a free one.
  std::vector<Guest> guests;
  for (int i = 0; i < 7; ++i) {
    guests.push_back(join("G" + std::to_string(i)));
    ASSERT_EQ(loft_native_decide(key(), guests.back().id.c_str(), 1), 1);
    EXPECT_EQ(state(guests.back().token)["self"]["slot"], i + 1);
  }
  Guest late = join("Late");
  EXPECT_EQ(loft_native_decide(key(), late.id.c_str(), 1), -1);
  EXPECT_EQ(state(late.token)["self"]["status"], "pending");
  ASSERT_EQ(act(host(), {{"action", "remove"}, {"member", guests[2].id}}).status, 200);
  EXPECT_EQ(loft_native_decide(key(), late.id.c_str(), 1), 1);
  EXPECT_EQ(state(late.token)["self"]["slot"], 3);

  // A guest who expired meanwhile has nothing left to decide.
  Guest gone = join("Gone");
  advance(RoomTimers{}.pendingAge + milliseconds(1000));
  room_->expireNow();
  EXPECT_EQ(loft_native_decide(key(), gone.id.c_str(), 1), 0);
}

TEST_F(NativeRoom, HandsLabel) {
  attach();
  Guest a = admitted("Zed"), b = admitted("Amy"), c = admitted("Max");
  recorder_->take();
  act(a.token, {{"action", "hand"}, {"enabled", true}});
  EXPECT_EQ(recorder_->take().back(), "hands Zed raised a hand");
  act(b.token, {{"action", "hand"}, {"enabled", true}});
  act(c.token, {{"action", "hand"}, {"enabled", true}});
  EXPECT_EQ(recorder_->take().back(), "hands 3 people raised their hands");
  act(host(), {{"action", "lower-hand"}, {"member", a.id}});
  act(b.token, {{"action", "leave"}});
  EXPECT_EQ(recorder_->take().back(), "hands Max raised a hand");
  act(host(), {{"action", "present"}, {"member", c.id}});  // taking the presentation lowers the hand
  EXPECT_EQ(recorder_->take().back(), "hands ");
}

TEST_F(NativeRoom, StatusFollowsCaptureAndPresentingMovesToAGuest) {
  attach();
  loft_native_status(key(), 1, "");
  auto s = state(host());
  EXPECT_TRUE(s["nativeActive"].get<bool>());
  EXPECT_TRUE(s["self"]["presenting"].get<bool>());
  loft_native_status(key(), 0, "Could not start the native video encoder");
  s = state(host());
  EXPECT_FALSE(s["nativeActive"].get<bool>());
  EXPECT_FALSE(s["self"]["presenting"].get<bool>());
  EXPECT_EQ(s["nativeError"], "Could not start the native video encoder");

  loft_native_status(key(), 1, "");
  Guest g = admitted("Ada");
  recorder_->take();
  ASSERT_EQ(act(host(), {{"action", "present"}, {"member", g.id}}).status, 200);
  EXPECT_FALSE(state(host())["nativeActive"].get<bool>()) << "cleared at once";
  EXPECT_TRUE(test::waitFor([&] {
    auto calls = recorder_->calls();
    return std::find(calls.begin(), calls.end(), "stop " + host()) != calls.end();
  }));
}

TEST_F(NativeRoom, AudioRoute) {
  Guest g = admitted("Ada");
  EXPECT_EQ(fetchAudio(host()).status, 403) << "no native presenter yet";
  attach();
  auto guest = fetchAudio(g.token);
  EXPECT_EQ(guest.status, 403);
  EXPECT_EQ(guest.body, "Host only\n");

  // Nothing queued: a second's wait, then 204.
  auto started = SteadyClock::now();
  auto empty = fetchAudio(host());
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  EXPECT_GE(SteadyClock::now() - started, milliseconds(900));

  // Chunks only while capture runs, in order, each delivered once.
  audio("before capture");
  loft_native_status(key(), 1, "");
  audio("one");
  audio("two");
  auto first = fetchAudio(host());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(first.body, "one");
  EXPECT_EQ(fetchAudio(host()).body, "two");

  // A waiting fetch is answered as soon as a chunk arrives.
  std::thread late([&] {
    EXPECT_TRUE(test::waitFor([&] { return room_->nativeAudioWaiters() > 0; }));
    audio("late");
  });
  started = SteadyClock::now();
  auto woken = fetchAudio(host());
  late.join();
  EXPECT_EQ(woken.body, "late");
  EXPECT_LT(SteadyClock::now() - started, milliseconds(900));

  // A full queue drops its oldest chunk; a stop empties it.
  for (int i = 0; i < 10; ++i) audio("c" + std::to_string(i));
  EXPECT_EQ(fetchAudio(host()).body, "c2");
  loft_native_status(key(), 0, "");
  EXPECT_EQ(fetchAudio(host()).status, 204);

  // A paused host queues nothing.
  loft_native_status(key(), 1, "");
  ASSERT_EQ(act(host(), {{"action", "pause"}, {"enabled", true}}).status, 200);
  audio("paused");
  EXPECT_EQ(fetchAudio(host()).status, 204);
}

TEST_F(NativeRoom, AudioGuard) {
  attach();
  loft_native_status(key(), 1, "");
  std::vector<std::uint8_t> big(kMaxNativeAudio + 1, 7);
  struct Case {
    const char* name;
    int32_t length;
    bool queued;
  };
  const Case cases[] = {
      {"empty", 0, false},
      {"negative", -8, false},
      {"one byte over the limit", static_cast<int32_t>(kMaxNativeAudio + 1), false},
      {"exactly the limit", static_cast<int32_t>(kMaxNativeAudio), true},
      {"one frame", 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loft_native_audio(key(), big.data(), c.length);
    auto r = fetchAudio(host());
    if (c.queued) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), static_cast<std::size_t>(c.length));
    } else {
      EXPECT_EQ(r.status, 204);
    }
  }
}

}  // namespace
}  // namespace wl::sessions
