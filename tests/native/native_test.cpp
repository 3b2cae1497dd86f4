// The native boundary from the front end's side: the headless entry points, the five exported
// callbacks with their guards, and what a room does with each call (a recording front end stands
// in for the desktop one).
#include <cstring>
#include <mutex>

#include "native/boundary.h"
#include "native/front_end.hpp"
#include "sessions/fake_peer.hpp"
#include "sessions/room_fixture.hpp"

namespace wl::sessions {
namespace {

// Records every call the room makes toward the front end, as one line each.
class RecordingFrontEnd final : public NativeFrontEnd {
 public:
  // Set to false to make the room's attempt to open the presenter fail. The attempt is recorded
  // either way.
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
    // Only the first four characters of the room key go into the line, so expected join lines are
    // built from host().substr(0, 4), unlike the other lines, which carry the whole key.
    record("join " + room.substr(0, 4) + " " + member + " " + name + " " + title);
  }
  void notifyHands(const std::string&, const std::string& label) override { record("hands " + label); }

  // Leaves the lines in place, which suits polling for a call that comes later. take empties the
  // list, so the next check sees only what happened since.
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
  // Guards calls_, since a call can be recorded on another thread while the test polls.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(Headless, EntryPointsAnswerAsWithoutAnApplicationLoop) {
  EXPECT_EQ(loft_presenter_open("room", "http://127.0.0.1:1/r/x/#t"), 0);
  EXPECT_EQ(pick_shared_files(0), nullptr);
  EXPECT_EQ(pick_shared_files(1), nullptr);
  // Starts out non-null on purpose: the null check below then proves that load_profiles wrote to
  // it, not that it was left alone.
  char* out = reinterpret_cast<char*>(&out);  // not left pointing anywhere
  EXPECT_NE(load_profiles(&out), 0);
  EXPECT_EQ(out, nullptr);
  loft_capture_fixture("room", 30);  // nothing to encode: returns at once
  // The C entry point reports this refusal as 0, while the C++ wrapper turns it into an error with
  // a message and a status.
  auto s = native::openNativePresenter("room", "http://127.0.0.1:1/");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Presenter controls are available in the desktop application");
  EXPECT_EQ(s.error().status, 400);
}

TEST(Callbacks, UnknownRoomsAndBadArgumentsAreHarmless) {
  // Sixty-four characters that belong to no room, so the call fails at the lookup and not at a
  // null check.
  const std::string unknown(64, 'a');
  const std::uint8_t bytes[8] = {0, 0, 0, 1, 0x65, 0, 0, 0};
  EXPECT_EQ(loft_native_allowed(unknown.c_str()), 0);
  EXPECT_EQ(loft_native_allowed(nullptr), 0);
  EXPECT_EQ(loft_native_decide(unknown.c_str(), "member", 1), 0);
  EXPECT_EQ(loft_native_decide(nullptr, nullptr, 0), 0);
  // These callbacks return nothing, so the check is that each one comes back without touching a
  // missing room.
  loft_native_status(unknown.c_str(), 1, "");
  loft_native_status(nullptr, 0, nullptr);
  loft_native_video(unknown.c_str(), bytes, sizeof bytes, 3000);
  // A null pointer with a positive length must not be read, whatever the length says.
  loft_native_video(nullptr, nullptr, 100, 3000);
  loft_native_audio(unknown.c_str(), bytes, sizeof bytes);
  loft_native_audio(nullptr, nullptr, 8);
}

// A room with the headless front end: attaching fails and leaves nothing registered.
TEST_F(RoomFixture, HeadlessAttachLeavesNothingRegistered) {
  auto s = room_->attachNative();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Presenter controls are available in the desktop application");
  // Checks the registration three ways: through the lookup, through the C callback and in the
  // state that the host's page receives.
  EXPECT_EQ(nativeRoom(host()), nullptr);
  EXPECT_EQ(loft_native_allowed(host().c_str()), 0);
  EXPECT_FALSE(state(host())["nativeAttached"].get<bool>());
}

class NativeRoom : public RoomFixture {
 protected:
  // recorder_ and native_ are the same object, kept under its own type so the tests can read its
  // lines. GoogleTest runs the constructor before SetUp, so the recorder is in place before the
  // base fixture's SetUp.
  NativeRoom() {
    recorder_ = std::make_shared<RecordingFrontEnd>();
    native_ = recorder_;
  }
  void attach() {
    auto s = room_->attachNative();
    ASSERT_TRUE(s.ok()) << s.error().message;
  }
  // The boundary functions know a room by its host token.
  const char* key() const { return room_->hostToken().c_str(); }
  void audio(const std::string& bytes) {
    loft_native_audio(key(), reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  }
  http::ClientResponse fetchAudio(const std::string& token) { return call("GET", "native/audio", "", token); }

  std::shared_ptr<RecordingFrontEnd> recorder_;
};

TEST_F(NativeRoom, AttachReportsHandsAndEveryWaitingGuest) {
  // Both guests ask to join before the front end is attached, so the attach itself has to report
  // them.
  Guest a = join("Ada"), b = join("Bob");
  attach();
  auto calls = recorder_->take();
  const std::string k = host().substr(0, 4);
  // One open, one hands line with an empty label and one join for each of the two guests, in that
  // order.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "open " + host() + " " + room_->hostURL());
  EXPECT_EQ(calls[1], "hands ");
  EXPECT_EQ(calls[2], "join " + k + " " + a.id + " Ada Demo day");
  EXPECT_EQ(calls[3], "join " + k + " " + b.id + " Bob Demo day");
  EXPECT_EQ(loft_native_allowed(key()), 1);
  EXPECT_TRUE(state(host())["nativeAttached"].get<bool>());

  // Later requests reach the native side as they come.
  Guest c = join("Cy");
  // Comparing with the whole list also shows that Ada and Bob are not announced a second time.
  EXPECT_EQ(recorder_->take(), std::vector<std::string>{"join " + k + " " + c.id + " Cy Demo day"});

  // Handing the presentation to a guest: not allowed natively any more.
  Guest d = admitted("Dee");
  ASSERT_EQ(act(host(), {{"action", "present"}, {"member", d.id}}).status, 200);
  // The room is still attached here; only the right to present has moved, so 0 does not always
  // mean an unknown room.
  EXPECT_EQ(loft_native_allowed(key()), 0);
}

TEST_F(NativeRoom, RefusedAttachUndoesTheRegistration) {
  // The refusal comes from the front end and not from the room's own checks, so whatever the
  // attach registered before it has to be taken back.
  recorder_->openSucceeds = false;
  EXPECT_FALSE(room_->attachNative().ok());
  EXPECT_EQ(nativeRoom(host()), nullptr);
  EXPECT_EQ(loft_native_decide(key(), "x", 1), 0);
}

TEST_F(NativeRoom, ClosingDetachesAndLateCallsDoNothing) {
  Guest g = join("Ada");
  attach();
  // A copy, because the token is used after the room has closed.
  std::string token = host();
  room_->close();
  auto calls = recorder_->calls();
  // Being the last line, it shows that closing calls nothing on the front end after
  // closePresenter.
  EXPECT_EQ(calls.back(), "close " + token);
  EXPECT_EQ(nativeRoom(token), nullptr);
  EXPECT_EQ(loft_native_allowed(token.c_str()), 0);
  EXPECT_EQ(loft_native_decide(token.c_str(), g.id.c_str(), 1), 0);
  loft_native_status(token.c_str(), 1, "");

  // A closed room refuses before anything is registered, and the lookup below must still find
  // nothing.
  auto again = room_->attachNative();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Restart this session first");
  EXPECT_EQ(nativeRoom(token), nullptr);
}

// The answers seen here are 1 when the decision took effect, 0 when that member is not waiting,
// and -1 when a guest could not be admitted because all slots are taken.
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
    // Slots count from 1, so guest G0 gets slot 1 and G6 gets slot 7.
    EXPECT_EQ(state(guests.back().token)["self"]["slot"], i + 1);
  }
  Guest late = join("Late");
  EXPECT_EQ(loft_native_decide(key(), late.id.c_str(), 1), -1);
  // Being turned away for want of a slot leaves the guest pending, which is why the same decision
  // can succeed below.
  EXPECT_EQ(state(late.token)["self"]["status"], "pending");
  // guests[2] was the third one admitted and held slot 3, so Late gets exactly that slot once it
  // is free.
  ASSERT_EQ(act(host(), {{"action", "remove"}, {"member", guests[2].id}}).status, 200);
  EXPECT_EQ(loft_native_decide(key(), late.id.c_str(), 1), 1);
  EXPECT_EQ(state(late.token)["self"]["slot"], 3);

  // A guest who expired meanwhile has nothing left to decide.
  Guest gone = join("Gone");
  // Moves the clock one second past the age limit for pending guests, then runs the expiry
  // directly instead of waiting for a timer.
  advance(RoomTimers{}.pendingAge + milliseconds(1000));
  room_->expireNow();
  EXPECT_EQ(loft_native_decide(key(), gone.id.c_str(), 1), 0);
}

// The label names the person when one hand is up, gives a count when there are several and is
// empty when there are none.
TEST_F(NativeRoom, HandsLabel) {
  attach();
  Guest a = admitted("Zed"), b = admitted("Amy"), c = admitted("Max");
  // Drops the lines from attaching and joining, so the later checks see only hand changes.
  recorder_->take();
  act(a.token, {{"action", "hand"}, {"enabled", true}});
  EXPECT_EQ(recorder_->take().back(), "hands Zed raised a hand");
  act(b.token, {{"action", "hand"}, {"enabled", true}});
  act(c.token, {{"action", "hand"}, {"enabled", true}});
  // Two hands went up since the last take, and only the newest label matters: Zed, Amy and Max
  // make three.
  EXPECT_EQ(recorder_->take().back(), "hands 3 people raised their hands");
  act(host(), {{"action", "lower-hand"}, {"member", a.id}});
  act(b.token, {{"action", "leave"}});
  // Zed's hand is lowered by the host and Amy's goes with her leaving, which brings the count from
  // three to one and the label back to a name.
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
  // One call both ends the capture and hands over the reason, which the host's state then shows as
  // nativeError.
  loft_native_status(key(), 0, "Could not start the native video encoder");
  s = state(host());
  EXPECT_FALSE(s["nativeActive"].get<bool>());
  EXPECT_FALSE(s["self"]["presenting"].get<bool>());
  EXPECT_EQ(s["nativeError"], "Could not start the native video encoder");

  loft_native_status(key(), 1, "");
  Guest g = admitted("Ada");
  // Clears the list so that the stop line found below can only come from the handover.
  recorder_->take();
  ASSERT_EQ(act(host(), {{"action", "present"}, {"member", g.id}}).status, 200);
  // The state is checked without waiting, while the stop call to the front end is polled for
  // because it may arrive later.
  EXPECT_FALSE(state(host())["nativeActive"].get<bool>()) << "cleared at once";
  EXPECT_TRUE(test::waitFor([&] {
    auto calls = recorder_->calls();
    return std::find(calls.begin(), calls.end(), "stop " + host()) != calls.end();
  }));
}

TEST_F(NativeRoom, AudioRoute) {
  Guest g = admitted("Ada");
  // The host is refused as well until a native presenter is attached. After that the refusal
  // depends on who asks.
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
  // The bound is 900 ms and not 1000, which leaves room for timer tolerance while still ruling out
  // an immediate answer.
  EXPECT_GE(SteadyClock::now() - started, milliseconds(900));

  // Chunks only while capture runs, in order, each delivered once.
  audio("before capture");
  loft_native_status(key(), 1, "");
  audio("one");
  audio("two");
  auto first = fetchAudio(host());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "application/octet-stream");
  // The chunk sent before the capture started would have come out first had it been queued.
  EXPECT_EQ(first.body, "one");
  EXPECT_EQ(fetchAudio(host()).body, "two");

  // A waiting fetch is answered as soon as a chunk arrives.
  std::thread late([&] {
    // Holds the chunk back until the fetch is really waiting. Sent earlier, it would just be
    // queued, and the wake-up would not be tested.
    EXPECT_TRUE(test::waitFor([&] { return room_->nativeAudioWaiters() > 0; }));
    audio("late");
  });
  started = SteadyClock::now();
  auto woken = fetchAudio(host());
  late.join();
  EXPECT_EQ(woken.body, "late");
  // Staying below the time of an empty fetch shows that the arriving chunk ended the wait, not the
  // timeout.
  EXPECT_LT(SteadyClock::now() - started, milliseconds(900));

  // A full queue drops its oldest chunk; a stop empties it.
  for (int i = 0; i < 10; ++i) audio("c" + std::to_string(i));
  // Ten chunks went in, c0 to c9, and the first out is c2: the queue holds eight, so c0 and c1
  // were dropped.
  EXPECT_EQ(fetchAudio(host()).body, "c2");
  loft_native_status(key(), 0, "");
  // c3 to c9 were still queued when the capture stopped, so a 204 shows that they were discarded.
  EXPECT_EQ(fetchAudio(host()).status, 204);

  // A paused host queues nothing.
  loft_native_status(key(), 1, "");
  ASSERT_EQ(act(host(), {{"action", "pause"}, {"enabled", true}}).status, 200);
  audio("paused");
  // The capture is active again at this point, so only the pause can have kept the chunk out.
  EXPECT_EQ(fetchAudio(host()).status, 204);
}

TEST_F(NativeRoom, AudioGuard) {
  attach();
  loft_native_status(key(), 1, "");
  // One byte longer than the limit, so each positive length in the table stays within real memory.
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
    // Each accepted chunk is fetched before the next case, so the cases do not mix in the queue. A
    // rejected one costs the full wait of an empty fetch.
    auto r = fetchAudio(host());
    if (c.queued) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), static_cast<std::size_t>(c.length));
    } else {
      EXPECT_EQ(r.status, 204);
    }
  }
}


// Native video through the boundary: packetised (RFC 6184 mode 1) onto the screen track.
class NativeVideo : public NativeRoom {
 protected:
  // Puts the fake factory in place before SetUp, so the offer made there creates a fake peer whose
  // sent packets can be read.
  NativeVideo() {
    factory_ = std::make_shared<FakePeerFactory>();
    peers_ = factory_;
  }
  void SetUp() override {
    NativeRoom::SetUp();
    // The offer follows the attach and carries the host's token, so viewer_ is the host's own
    // peer.
    attach();
    auto r = call("POST", "offer", json{{"type", "offer"}, {"sdp", offerSdp()}}.dump(), host());
    ASSERT_EQ(r.status, 200) << r.body;
    viewer_ = factory_->last();
  }
  static std::string offerSdp() {
    std::string sdp;
    for (int i = 0; i < 10; ++i) sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
    return sdp;
  }
  void video(const std::vector<std::uint8_t>& au, std::uint32_t samples) {
    loft_native_video(key(), au.data(), static_cast<int32_t>(au.size()), samples);
  }
  std::vector<std::vector<std::uint8_t>> screen() { return viewer_->sentOn(OutTrack::Screen); }

  std::shared_ptr<FakePeerFactory> factory_;
  std::shared_ptr<FakePeerRecord> viewer_;
};

// An IDR access unit as the encoder emits it: SPS, PPS, then one slice of `sliceSize` bytes.
std::vector<std::uint8_t> keyframeUnit(std::size_t sliceSize) {
  // SPS, PPS and the first slice byte take 22 bytes with their start codes. The NAL units begin at
  // 4, 13 and 21, and the last of them at 21 is the slice's header byte 0x65.
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0xda, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
                                  0, 0, 0, 1, 0x65};
  // The slice's first byte is already there, so sliceSize - 1 more are added and the unit is 21 +
  // sliceSize bytes long: 5021 for 5000.
  au.resize(au.size() + sliceSize - 1);
  // The values run from 1 to 251 and are never zero, so no start code can appear inside the slice
  // and split it.
  for (std::size_t i = 22; i < au.size(); ++i) au[i] = static_cast<std::uint8_t>(1 + i % 251);
  return au;
}

// The NAL units carried by packets of packetisation mode 1 (single NAL unit and FU-A).
std::vector<std::vector<std::uint8_t>> nalUnits(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& p : packets) {
    // Skips the fixed RTP header of 12 bytes.
    std::vector<std::uint8_t> payload(p.begin() + 12, p.end());
    // Type 28 is FU-A, a fragment of a larger NAL unit. Its first fragment opens a new unit and
    // the later ones extend the last one, so the packets must be in order and start with a first
    // fragment.
    if ((payload[0] & 0x1f) == 28) {
      bool start = payload[1] & 0x80;
      // Rebuilds the original header from the upper three bits of the first byte and the lower
      // five of the second: 0x7c and 0x85 give 0x60 | 0x05, which is 0x65.
      if (start) out.push_back({static_cast<std::uint8_t>((payload[0] & 0xe0) | (payload[1] & 0x1f))});
      out.back().insert(out.back().end(), payload.begin() + 2, payload.end());
    } else {
      out.push_back(payload);
    }
  }
  return out;
}

TEST_F(NativeVideo, AccessUnitsBecomeOneContinuousScreenStream) {
  loft_native_status(key(), 1, "");
  auto idr = keyframeUnit(5000);
  video(idr, 3000);
  std::vector<std::uint8_t> delta = {0, 0, 0, 1, 0x41, 0x9a, 0x10, 0x20};
  video(delta, 3000);

  auto packets = screen();
  // In a packet of at most 1180 bytes, 12 go to the RTP header and 2 to the fragment headers,
  // leaving 1166. The 4999 slice bytes after the header byte therefore need at least five
  // fragments.
  ASSERT_GE(packets.size(), 7u);  // SPS, PPS, five fragments of the slice, the next frame
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(packets[i].size(), 1180u);
    // Numbering starts at 1 and runs on across both frames without a gap.
    EXPECT_EQ(rtpSequence(packets[i]), i + 1);
    EXPECT_EQ(packets[i][1] & 0x7f, 96);
    // True for the last two packets. The final one is the whole delta frame, and the one before it
    // ends the keyframe.
    bool last = i + 2 >= packets.size();  // the last packet of each frame carries the marker
    EXPECT_EQ((packets[i][1] & 0x80) != 0, last) << "marker";
    // Packets of one frame share a timestamp. The second frame lies 3000 after the first, 1800 to
    // 4800, which is the sample count passed with each frame.
    EXPECT_EQ(rtpTimestamp(packets[i]), i + 1 < packets.size() ? 1800u : 4800u);
  }
  auto nals = nalUnits(packets);
  ASSERT_EQ(nals.size(), 4u);
  // The expected ranges leave out the start codes, which are not sent: bytes 4 to 8 are the SPS,
  // 13 to 16 the PPS, and the slice runs from 21 to the end.
  EXPECT_EQ(nals[0], std::vector<std::uint8_t>(idr.begin() + 4, idr.begin() + 9));
  EXPECT_EQ(nals[1], std::vector<std::uint8_t>(idr.begin() + 13, idr.begin() + 17));
  EXPECT_EQ(nals[2], std::vector<std::uint8_t>(idr.begin() + 21, idr.end()));
  EXPECT_EQ(nals[3], std::vector<std::uint8_t>(delta.begin() + 4, delta.end()));
}

TEST_F(NativeVideo, FramesAreDroppedUnlessTheHostPresentsNatively) {
  std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x41, 0x9a};
  video(frame, 3000);
  EXPECT_TRUE(screen().empty()) << "capture not active";
  loft_native_status(key(), 1, "");
  ASSERT_EQ(act(host(), {{"action", "pause"}, {"enabled", true}}).status, 200);
  video(frame, 3000);
  EXPECT_TRUE(screen().empty()) << "paused";
  ASSERT_EQ(act(host(), {{"action", "pause"}, {"enabled", false}}).status, 200);
  video(frame, 3000);
  // This frame fits in one packet. The record keeps growing over the test, so the 1 also shows
  // that the two earlier frames left nothing behind.
  EXPECT_EQ(screen().size(), 1u);

  Guest g = admitted("Ada");
  ASSERT_EQ(act(host(), {{"action", "present"}, {"member", g.id}}).status, 200);
  loft_native_status(key(), 1, "");  // a status still in flight from the capture
  video(frame, 3000);
  // The status call marks the capture active again, yet the count stays at 1 because the guest is
  // now the presenter.
  EXPECT_EQ(screen().size(), 1u) << "the presenter is no longer the host";
}

TEST_F(NativeVideo, LengthGuard) {
  loft_native_status(key(), 1, "");
  // keyframeUnit adds 21 bytes to the slice size, so taking 21 off here gives a unit exactly one
  // byte over the limit.
  auto big = keyframeUnit(kMaxNativeVideo + 1 - 21);
  ASSERT_EQ(big.size(), static_cast<std::size_t>(kMaxNativeVideo + 1));
  loft_native_video(key(), big.data(), static_cast<int32_t>(big.size()), 3000);
  EXPECT_TRUE(screen().empty()) << "one byte over 16 MiB";
  loft_native_video(key(), big.data(), 0, 3000);
  loft_native_video(key(), big.data(), -1, 3000);
  EXPECT_TRUE(screen().empty());
  // The same buffer cut by its last byte has exactly the permitted length and must go through.
  loft_native_video(key(), big.data(), static_cast<int32_t>(kMaxNativeVideo), 3000);
  auto packets = screen();
  // A packet holds at most 1180 bytes, so 16 MiB cannot fit into 14217 of them.
  EXPECT_GT(packets.size(), kMaxNativeVideo / 1180);
  // The numbering starts at 1, so the last number equals the packet count, taken modulo 65536. The
  // refused calls before it used up no numbers.
  EXPECT_EQ(rtpSequence(packets.back()), static_cast<std::uint16_t>(packets.size()));
}

TEST_F(NativeVideo, KeyframesGoToNativeCaptureWhileItPresents) {
  loft_native_status(key(), 1, "");
  recorder_->take();
  // Five requests in quick succession, as from a viewer that has lost packets, are expected to
  // reach the front end as a single call.
  for (int i = 0; i < 5; ++i) viewer_->events.onKeyframeRequest(OutTrack::Screen);
  ASSERT_TRUE(test::waitFor([&] {
    auto calls = recorder_->calls();
    return std::count(calls.begin(), calls.end(), "keyframe " + host()) == 1;
  }));
  // The picture comes from the encoder and not from a browser, so the request goes to the front
  // end and not to the peer.
  EXPECT_EQ(viewer_->plis(), 0u) << "no PLI while native capture presents";
}

}  // namespace
}  // namespace wl::sessions
