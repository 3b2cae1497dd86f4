// The room's media against a fake transport: answering offers with every refusal of the route,
// forwarding the incoming tracks by the members' states, and the keyframe throttle and tickers.
#include <thread>

#include "fake_peer.hpp"
#include "room_fixture.hpp"

namespace wl::sessions {
namespace {

// An offer with the page's ten media sections.
std::string offerSDP(int sections = 10) {
  // The sections have no mid, credentials or codec lines. The room's own checks accept that, as
  // the 200 replies below show; they look at the number of sections and the size.
  std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; i < sections; ++i) sdp += std::string("m=") + (i == 0 ? "video" : "audio") + " 9 UDP/TLS/RTP/SAVPF 96\r\n";
  return sdp;
}
std::string offerBody(const std::string& sdp = offerSDP()) { return json{{"type", "offer"}, {"sdp", sdp}}.dump(); }

// The microphone and the source audio have the same kind and codec and differ only in mid and
// SSRC. Packets with mid 1 go to the sender's microphone track, those with mid 2 to the shared
// source audio track.
const InTrack kVideo{"0", MediaKind::Video, "video/H264", 0x1111};
const InTrack kMic{"1", MediaKind::Audio, "audio/opus", 0x2222};
const InTrack kSource{"2", MediaKind::Audio, "audio/opus", 0x3333};

// Runs the room with a fake peer factory. `factory_` and the fixture's `peers_` are the same
// object: the room makes its connections through one, and the tests set errors or look up records
// through the other.
class Media : public RoomFixture {
 protected:
  // GoogleTest runs the constructor before SetUp, so the fake is in place before anything is set
  // up.
  Media() {
    factory_ = std::make_shared<FakePeerFactory>();
    peers_ = factory_;
  }
  // Goes through the real HTTP route and returns with the response. While answers are held, a call
  // that gets as far as gathering blocks, so such tests use a thread, offerDirect or a raw
  // connection.
  http::ClientResponse offer(const std::string& token, const std::string& body = offerBody()) {
    return call("POST", "offer", body, token);
  }
  // Connects a member and returns its connection's record.
  std::shared_ptr<FakePeerRecord> connect(const std::string& token) {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. last() is
    // the newest record, so it has to be fetched before another member connects. The state is set
    // by hand, as no real ICE runs here.
    auto r = offer(token);
    EXPECT_EQ(r.status, 200) << r.body;
    auto rec = factory_->last();
    rec->state = PeerState::Connected;
    return rec;
  }
  // Calls the room's offer directly, for waits that end while the route's connection goes away.
  std::shared_ptr<std::optional<Reply>> offerDirect(const std::string& memberID) {
    // The optional stays empty until the room replies, so has_value() tells whether a reply has
    // come. The callback shares ownership of it, which keeps a reply valid even if it arrives
    // after this function has returned.
    auto out = std::make_shared<std::optional<Reply>>();
    auto mu = std::make_shared<std::mutex>();
    room_->offer(memberID, offerBody(), [out, mu](Reply r) {
      std::lock_guard lock(*mu);
      *out = std::move(r);
    });
    return out;
  }
  std::string memberID(const std::string& token) { return state(token)["self"]["id"]; }

  std::shared_ptr<FakePeerFactory> factory_;
};

TEST_F(Media, RefusedOffers) {
  Guest pending = join("Pat");
  struct Case {
    std::string name, token, body;
    int status;
    std::string text;
  };
  // The filler brings the SDP to 60007 bytes: the 10-section text, "a=x:" (4), 60001 minus the
  // text's length, and CR LF (2). It still has ten sections and its JSON body stays under 65536
  // bytes, so the SDP limit is what refuses it.
  std::string bigSdp = offerSDP() + "a=x:" + std::string(60001 - offerSDP().size(), 'y') + "\r\n";
  const Case cases[] = {
      {"not JSON", host(), "{", 400, "Invalid media offer\n"},
      {"an answer", host(), json{{"type", "answer"}, {"sdp", offerSDP()}}.dump(), 400, "Invalid media offer\n"},
      {"no SDP", host(), json{{"type", "offer"}}.dump(), 400, "Invalid media offer\n"},
      {"SDP that is not text", host(), json{{"type", "offer"}, {"sdp", 5}}.dump(), 400, "Invalid media offer\n"},
      {"nine sections", host(), offerBody(offerSDP(9)), 400, "Invalid media offer\n"},
      {"eleven sections", host(), offerBody(offerSDP(11)), 400, "Invalid media offer\n"},
      {"SDP over 60000 bytes", host(), offerBody(bigSdp), 400, "Invalid media offer\n"},
      {"body over 65536 bytes", host(), offerBody(offerSDP() + std::string(70000, ' ')), 400, "Invalid media offer\n"},
      {"a pending guest", pending.token, offerBody(), 403, "Host approval required\n"},
      {"no token", "", offerBody(), 401, "Session unavailable. Request to join again.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = offer(c.token, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  // All checks have to come before the factory is asked for a connection; one created for any of
  // the rows would show here.
  EXPECT_TRUE(factory_->records().empty()) << "no connection for a refused offer";
}

TEST_F(Media, SetupFailuresCloseTheConnectionAndAllowTheNextOffer) {
  struct Case {
    std::string name;
    std::optional<Error> create, answer;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"unusable relay", Error("Media setup failed. Check relay settings.", 500), std::nullopt, 500,
       "Media setup failed. Check relay settings.\n"},
      {"codec registration", Error("Media setup failed", 500), std::nullopt, 500, "Media setup failed\n"},
      {"offer rejected", std::nullopt, Error("Unsupported media offer", 400), 400, "Unsupported media offer\n"},
      {"no answer", std::nullopt, Error("Could not negotiate media", 400), 400, "Could not negotiate media\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both errors are assigned in each round, so a row's nullopt also clears what the previous row
    // had set.
    factory_->createError = c.create;
    factory_->answerError = c.answer;
    auto before = factory_->records().size();
    auto r = offer(host());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    // A failure to create a connection may leave no record, while a failed answer leaves one that
    // the room has to close. Without the count, last() could be a record from an earlier row.
    if (factory_->records().size() > before) {
      EXPECT_TRUE(factory_->last()->closed);
    }
    EXPECT_EQ(room_->summary().participants, 0);
  }
  factory_->createError.reset();
  factory_->answerError.reset();
  auto ok = offer(host());
  EXPECT_EQ(ok.status, 200) << "the negotiating mark was cleared each time";
  EXPECT_EQ(ok.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(ok.body), (json{{"type", "answer"}, {"sdp", "v=0\r\nanswer\r\n"}}));
  // The SDP reaches the peer byte for byte; the room checks it but does not rewrite it.
  EXPECT_EQ(factory_->last()->offer, offerSDP());
}

TEST_F(Media, ConnectionSettings) {
  // The spaces around the relay URL are deliberate: the expected server below has none, so they
  // must be trimmed.
  auto relayed = screenConfig("720", " turn:relay.example.net:3478?transport=udp ", "ann", "pw");
  ASSERT_TRUE(relayed.ok());
  struct Case {
    std::string name;
    ScreenConfig config;
    std::vector<IceServer> servers;
  };
  const Case cases[] = {
      {"STUN only", ScreenConfig{}, {{"stun:stun.example.net:3478", "", ""}}},
      {"with the session's relay", *relayed,
       {{"stun:stun.example.net:3478", "", ""}, {"turn:relay.example.net:3478?transport=udp", "ann", "pw"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.config);
    ASSERT_EQ(offer(host()).status, 200);
    const auto& cfg = factory_->last()->config;
    // The size is asserted first because the loop indexes both lists. Order counts as well: the
    // STUN server comes before the session's relay.
    ASSERT_EQ(cfg.iceServers.size(), c.servers.size());
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      EXPECT_EQ(cfg.iceServers[i].url, c.servers[i].url);
      EXPECT_EQ(cfg.iceServers[i].username, c.servers[i].username);
      EXPECT_EQ(cfg.iceServers[i].credential, c.servers[i].credential);
    }
    // With a keepalive every 2000 ms, about four in a row have to go missing before the 8000 ms
    // limit for a disconnect is reached.
    EXPECT_EQ(cfg.disconnectedAfter, milliseconds(8000));
    EXPECT_EQ(cfg.failedAfter, milliseconds(20000));
    EXPECT_EQ(cfg.keepAlive, milliseconds(2000));
    EXPECT_EQ(cfg.gatherFor, milliseconds(12000));
  }
}

TEST_F(Media, OneOfferAtATimeAndANewOneReplacesTheOld) {
  factory_->holdAnswers = true;
  std::thread first([&] {
    auto r = offer(host());
    EXPECT_EQ(r.status, 200) << r.body;
  });
  // The first offer has to reach the factory before the second is sent; otherwise the second could
  // be the one that is accepted, and the test would hang on its held answer.
  ASSERT_TRUE(test::waitFor([&] { return factory_->last() != nullptr; }));
  auto gathering = factory_->last();
  auto second = offer(host());
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "Session unavailable or connection in progress\n");
  // The thread's request ends only after this release, so it has to come before join().
  gathering->release(std::string("v=0\r\n"));
  first.join();
  EXPECT_FALSE(gathering->closed);
  EXPECT_EQ(room_->summary().participants, 1);

  // Has to be cleared before the next offer, which runs on this thread: nobody would be left to
  // release its answer.
  factory_->holdAnswers = false;
  ASSERT_EQ(offer(host()).status, 200);
  EXPECT_TRUE(gathering->closed) << "the replaced connection is closed";
  EXPECT_FALSE(factory_->last()->closed);
}

TEST_F(Media, LosingApprovalOrTheRoomWhileGathering) {
  factory_->holdAnswers = true;
  Guest g = admitted("Ada");
  auto removed = offerDirect(g.id);
  ASSERT_TRUE(test::waitFor([&] { return factory_->last() != nullptr; }));
  auto rec = factory_->last();
  // Removing the member must answer the waiting offer by itself. Nothing releases the fake's
  // answer, and the reply is expected as soon as the action has returned.
  ASSERT_EQ(act(host(), {{"action", "remove"}, {"member", g.id}}).status, 200);
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ((*removed)->status, 403);
  EXPECT_EQ((*removed)->body, "Approval revoked\n");
  EXPECT_TRUE(rec->closed);

  auto ended = offerDirect(kHostID);
  // The first record is still in the list, so waiting for last() to be non-null would succeed at
  // once. A count of 2 shows that the host's connection exists.
  ASSERT_TRUE(test::waitFor([&] { return factory_->records().size() == 2; }));
  room_->close();
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ((*ended)->status, 410);
  EXPECT_EQ((*ended)->body, "Session ended\n");
  EXPECT_TRUE(factory_->last()->closed);
}

TEST_F(Media, AClientThatGivesUpWhileGatheringLeavesNoConnection) {
  factory_->holdAnswers = true;
  const std::string body = offerBody();
  RawConnection raw(port());
  // The request is written by hand because the client must hang up before a response comes.
  // Content-Length matches the body, so the server has the complete offer and is already gathering
  // when the socket closes.
  raw.send("POST " + room_->prefix() + "offer HTTP/1.1\r\nHost: " + room_->address() +
           "\r\nContent-Type: application/json\r\nX-Session-Token: " + host() +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(test::waitFor([&] { return factory_->last() != nullptr; }));
  auto abandoned = factory_->last();
  raw.close();
  // The server notices the closed socket in its own time, so this polls instead of checking once.
  EXPECT_TRUE(test::waitFor([&] { return abandoned->closed.load(); }));
  EXPECT_EQ(room_->summary().participants, 0);
  factory_->holdAnswers = false;
  EXPECT_EQ(offer(host()).status, 200) << "the negotiating mark was cleared";
}

TEST_F(Media, ReplacedWhileGatheringIsRevoked) {
  // The answer arrives after the member was dropped and admitted again: the connection is no
  // longer the member's, so the answer is refused and the connection closed.
  factory_->holdAnswers = true;
  Guest g = admitted("Ada");
  auto reply = offerDirect(g.id);
  ASSERT_TRUE(test::waitFor([&] { return factory_->last() != nullptr; }));
  auto rec = factory_->last();
  // Revoking the guests answers the pending offer with 403 straight away, before the fake has
  // produced an answer.
  room_->revokeGuests();
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ((*reply)->status, 403);
  // offerDirect's callback overwrites the stored reply on each call, so a second reply from the
  // room would show up as a changed status.
  rec->release(std::string("v=0\r\n"));  // a late answer changes nothing
  EXPECT_EQ((*reply)->status, 403);
}

// Adds two connected members, the host and the admitted guest Ada, and a clock that moves only
// through advance(). That makes timestamps across a change of source, and the keyframe throttle,
// exact numbers.
class Forwarding : public Media {
 protected:
  Forwarding() { frozenClock_ = true; }
  void SetUp() override {
    // The base has to be set up first: admitting and connecting members needs an open room.
    Media::SetUp();
    guest_ = admitted("Ada");
    guestID_ = guest_.id;
    hostPC_ = connect(host());
    guestPC_ = connect(guest_.token);
  }
  // Turns screen capture on for this member. The host can do so from the start; the guest does it
  // after the host has named them with the "present" action.
  void present(const std::string& token, bool on = true) {
    ASSERT_EQ(act(token, {{"action", "capture"}, {"enabled", on}}).status, 200);
  }
  // The packets every connection received on a track (they all receive the same).
  std::vector<std::vector<std::uint8_t>> received(OutTrack t) {
    // Works only while both connections have been there from the first packet. Tests that replace
    // or remove one read sentOn() of a single connection instead, because the two lists then
    // differ.
    auto a = hostPC_->sentOn(t), b = guestPC_->sentOn(t);
    EXPECT_EQ(a, b);
    return a;
  }

  Guest guest_;
  std::string guestID_;
  std::shared_ptr<FakePeerRecord> hostPC_, guestPC_;
};

TEST_F(Forwarding, PresenterScreenAndSourceAudio) {
  hostPC_->deliver(kVideo, rtpPacket(1, 1000, kVideo.ssrc));
  EXPECT_TRUE(received(OutTrack::Screen).empty()) << "not presenting yet";
  present(host());
  hostPC_->deliver(kVideo, rtpPacket(2, 1000, kVideo.ssrc));
  hostPC_->deliver(kSource, rtpPacket(3, 480, kSource.ssrc, {1}, 0, 0, 111));
  guestPC_->deliver(kVideo, rtpPacket(9, 1000, 0x9999));  // not the presenter
  guestPC_->deliver(kSource, rtpPacket(9, 1000, 0x9998, {1}, 0, 0, 111));
  auto screen = received(OutTrack::Screen);
  ASSERT_EQ(screen.size(), 1u);
  // Outgoing packets get their own numbering: input 1 was dropped before presenting began, and
  // input 2 leaves as 1.
  EXPECT_EQ(rtpSequence(screen[0]), 1);
  EXPECT_EQ(received(OutTrack::SourceAudio).size(), 1u);

  // A codec the room does not forward.
  hostPC_->deliver({"0", MediaKind::Video, "video/VP8", 0x4444}, rtpPacket(4, 2000, 0x4444));
  hostPC_->deliver({"1", MediaKind::Audio, "audio/PCMU", 0x5555}, rtpPacket(4, 2000, 0x5555));
  EXPECT_EQ(received(OutTrack::Screen).size(), 1u);
  EXPECT_TRUE(received(OutTrack::Mic0).empty());
}

TEST_F(Forwarding, PauseDropsScreenAndSourceAudioButNotTheMicrophone) {
  present(host());
  ASSERT_EQ(act(host(), {{"action", "pause"}, {"enabled", true}}).status, 200);
  hostPC_->deliver(kVideo, rtpPacket(1, 1000, kVideo.ssrc));
  hostPC_->deliver(kSource, rtpPacket(1, 1000, kSource.ssrc));
  // The microphone is tied to the member and not to the presentation, so a pause leaves it alone.
  // The host's slot is 0.
  hostPC_->deliver(kMic, rtpPacket(1, 1000, kMic.ssrc));
  EXPECT_TRUE(received(OutTrack::Screen).empty());
  EXPECT_TRUE(received(OutTrack::SourceAudio).empty());
  EXPECT_EQ(received(micTrack(0)).size(), 1u);
  ASSERT_EQ(act(host(), {{"action", "pause"}, {"enabled", false}}).status, 200);
  hostPC_->deliver(kVideo, rtpPacket(2, 1000, kVideo.ssrc));
  EXPECT_EQ(received(OutTrack::Screen).size(), 1u);
}

TEST_F(Forwarding, MutedMicrophoneFlowsAfterAllowMicWithoutRenegotiation) {
  int slot = state(guest_.token)["self"]["slot"];
  guestPC_->deliver(kMic, rtpPacket(1, 960, kMic.ssrc));
  EXPECT_TRUE(received(micTrack(slot)).empty()) << "guests start muted";
  ASSERT_EQ(act(host(), {{"action", "allow-mic"}, {"member", guestID_}}).status, 200);
  guestPC_->deliver(kMic, rtpPacket(2, 1920, kMic.ssrc));
  auto mic = received(micTrack(slot));
  ASSERT_EQ(mic.size(), 1u);
  // The packet dropped while muted uses up no number: input 2 leaves as 1. A gap here would look
  // like packet loss to the receivers.
  EXPECT_EQ(rtpSequence(mic[0]), 1);
  EXPECT_EQ(factory_->records().size(), 2u) << "no new connection";
  ASSERT_EQ(act(host(), {{"action", "mute"}, {"member", guestID_}}).status, 200);
  guestPC_->deliver(kMic, rtpPacket(3, 2880, kMic.ssrc));
  EXPECT_EQ(received(micTrack(slot)).size(), 1u);
}

TEST_F(Forwarding, PresentersSwitchWithoutASequenceJump) {
  present(host());
  hostPC_->deliver(kVideo, rtpPacket(100, 5000, kVideo.ssrc));
  hostPC_->deliver(kVideo, rtpPacket(101, 8000, kVideo.ssrc));
  // Handing over takes effect at once. Packet 102 is dropped although the guest has not started
  // capturing yet.
  ASSERT_EQ(act(host(), {{"action", "present"}, {"member", guestID_}}).status, 200);
  hostPC_->deliver(kVideo, rtpPacket(102, 11000, kVideo.ssrc));  // no longer the presenter
  present(guest_.token);
  guestPC_->deliver(kVideo, rtpPacket(7, 123, 0x7777));
  guestPC_->deliver(kVideo, rtpPacket(8, 3123, 0x7777));
  auto screen = received(OutTrack::Screen);
  ASSERT_EQ(screen.size(), 4u);
  // The inputs are 100, 101, 7 and 8 from two senders, and they leave as 1, 2, 3 and 4.
  for (std::size_t i = 0; i < screen.size(); ++i) EXPECT_EQ(rtpSequence(screen[i]), i + 1);
  // Within one source the input spacing is kept (3123 - 123 = 3000). Between sources the input
  // clocks are unrelated, so the step is chosen: with the clock standing still it is 1800, which
  // is 20 ms at 90 kHz.
  EXPECT_EQ(rtpTimestamp(screen[2]) - rtpTimestamp(screen[1]), 1800u);
  EXPECT_EQ(rtpTimestamp(screen[3]) - rtpTimestamp(screen[2]), 3000u);
}

TEST_F(Forwarding, AReconnectIsANewSourceAndTheOldConnectionIsSilenced) {
  present(host());
  hostPC_->deliver(kVideo, rtpPacket(1, 1000, kVideo.ssrc));
  auto old = hostPC_;
  hostPC_ = connect(host());
  EXPECT_TRUE(old->closed);
  // Same SSRC and input timestamps on the new connection: still a new source.
  hostPC_->deliver(kVideo, rtpPacket(2, 1000, kVideo.ssrc));
  auto late = rtpPacket(3, 1000, kVideo.ssrc);
  // Calls the old connection's callback directly, so the room itself has to recognise that this
  // connection is no longer the member's and drop the packet.
  old->events.onRtp(kVideo, late);  // a packet of the old connection that was under way
  // Reads the guest's side only: the host's new connection did not exist when the first packet
  // went out, so received() would find two different lists.
  auto screen = guestPC_->sentOn(OutTrack::Screen);
  ASSERT_EQ(screen.size(), 2u);
  EXPECT_EQ(rtpSequence(screen[1]), 2);
  // The input timestamp is 1000 both times, so treating the new connection as the same source
  // would repeat the old output timestamp. 3600 is two source steps of 1800.
  EXPECT_EQ(rtpTimestamp(screen[1]), 3600u);
}

TEST_F(Forwarding, ARemovedMemberStopsSendingAndReceiving) {
  // The microphone is allowed first, so that the removal, and not the initial mute, is what
  // silences the guest.
  ASSERT_EQ(act(host(), {{"action", "allow-mic"}, {"member", guestID_}}).status, 200);
  ASSERT_EQ(act(host(), {{"action", "remove"}, {"member", guestID_}}).status, 200);
  EXPECT_TRUE(guestPC_->closed);
  auto late = rtpPacket(1, 960, kMic.ssrc);
  guestPC_->events.onRtp(kMic, late);
  hostPC_->deliver(kMic, rtpPacket(1, 960, kMic.ssrc));
  EXPECT_EQ(hostPC_->sentOn(micTrack(0)).size(), 1u);
  EXPECT_TRUE(guestPC_->sentOn(micTrack(0)).empty());
  EXPECT_EQ(room_->summary().participants, 1);
}

TEST_F(Forwarding, KeyframeRequestsAreThrottledToOneASecond) {
  present(host());
  // The room learns the presenter's video SSRC from a packet, and the request has to name that
  // SSRC. Without this delivery no request would be sent.
  hostPC_->deliver(kVideo, rtpPacket(1, 1000, kVideo.ssrc));
  // Twenty requests from a viewer and five from the room itself all fall into the same second and
  // give a single request to the presenter.
  for (int i = 0; i < 20; ++i) guestPC_->events.onKeyframeRequest(OutTrack::Screen);
  ASSERT_TRUE(test::waitFor([&] { return hostPC_->plis() == 1; }));
  for (int i = 0; i < 5; ++i) room_->keyframe();
  EXPECT_EQ(hostPC_->plis(), 1u);
  {
    std::lock_guard lock(hostPC_->mu);
    EXPECT_EQ(hostPC_->keyframeRequests[0], kVideo.ssrc);
  }
  // Checks the limit from both sides: at 999 ms the request is still held back, and at exactly
  // 1000 ms it passes.
  advance(milliseconds(999));
  room_->keyframe();
  EXPECT_EQ(hostPC_->plis(), 1u) << "999 ms is within the second";
  advance(milliseconds(1));
  room_->keyframe();
  EXPECT_EQ(hostPC_->plis(), 2u);
  EXPECT_EQ(guestPC_->plis(), 0u) << "only the presenter is asked";
}

TEST_F(Forwarding, NoKeyframeRequestWithoutAKnownVideoStream) {
  // Nobody has sent video yet, so there is no SSRC to name and the call must do nothing.
  room_->keyframe();
  EXPECT_EQ(hostPC_->plis(), 0u);
}

// The tickers: every connection asks for a keyframe every few seconds, while it is open.
TEST_F(Media, TickersAskThePresenterForKeyframes) {
  RoomTimers timers;
  // The ticker fires every 20 ms of real time to keep the test short; the throttle follows the
  // fixture's clock, which the loop moves on.
  timers.keyframeTick = milliseconds(20);
  open(ScreenConfig{}, timers);
  auto pc = connect(host());
  ASSERT_EQ(act(host(), {{"action", "capture"}, {"enabled", true}}).status, 200);
  pc->deliver(kVideo, rtpPacket(1, 1000, kVideo.ssrc));
  // Each tick finds the throttle's second over once the clock moves on.
  for (int i = 1; i <= 3; ++i) {
    // Pass i needs i requests in total. The comparison is "at least", so an extra tick that gets
    // through does not fail the test.
    ASSERT_TRUE(test::waitFor([&] { return pc->plis() >= static_cast<std::size_t>(i); })) << i;
    // Without this step the following ticks would stay inside the throttle's interval, and the
    // next pass would have to wait for the interval to run out.
    advance(kKeyframeInterval);
  }
}

}  // namespace
}  // namespace wl::sessions
