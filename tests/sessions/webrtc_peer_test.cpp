// The WebRTC transport's answers to what the room hands it, without a browser: unusable ICE server
// settings, offers it cannot apply, and close() silencing a connection that is still gathering.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "sessions/media/media_loop.hpp"
#include "sessions/media/webrtc_peer.hpp"
#include "support/sandbox.hpp"

namespace wl::sessions::media {
namespace {

WebRtcOptions loopbackOnly() {
  WebRtcOptions o;
  o.localAddresses = {"127.0.0.1"};
  return o;
}

TEST(WebRtcPeerTest, UnusableIceServersRefuseTheConnection) {
  WebRtcPeerFactory factory(loopbackOnly());
  struct Case {
    IceServer server;
    bool ok;
  } cases[] = {
      {{"stun:127.0.0.1:3478", "", ""}, true},
      {{"turn:127.0.0.1:3478?transport=udp", "user", "secret"}, true},
      {{"turn:127.0.0.1:3478", "", ""}, false},
      {{"turn:127.0.0.1:99999", "user", "secret"}, false},
      {{"http://relay.example.com", "user", "secret"}, false},
  };
  for (const auto& c : cases) {
    PeerConfig config;
    config.iceServers = {c.server};
    auto pc = factory.create(config, {});
    ASSERT_EQ(pc.ok(), c.ok) << c.server.url;
    if (c.ok) {
      EXPECT_EQ((*pc)->state(), PeerState::New);
      continue;
    }
    EXPECT_EQ(pc.error().message, "Media setup failed. Check relay settings.");
    EXPECT_EQ(pc.error().status, 500);
  }
}

// Answers one offer and waits for `done`.
wl::Result<std::string> answerOf(PeerConnection& pc, const std::string& sdp) {
  std::promise<wl::Result<std::string>> p;
  auto f = p.get_future();
  pc.answer(sdp, [&p](wl::Result<std::string> r) { p.set_value(std::move(r)); });
  if (f.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return wl::Error("no answer");
  return f.get();
}

TEST(WebRtcPeerTest, OffersThatCannotBeAppliedAreRefused) {
  WebRtcPeerFactory factory(loopbackOnly());
  for (const char* sdp : {"", "not sdp at all", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"}) {
    auto pc = factory.create(PeerConfig{}, {});
    ASSERT_TRUE(pc.ok());
    auto answer = answerOf(**pc, sdp);
    ASSERT_FALSE(answer.ok()) << sdp;
    EXPECT_EQ(answer.error().message, "Unsupported media offer") << sdp;
    EXPECT_EQ(answer.error().status, 400);
    (*pc)->close();
    EXPECT_EQ((*pc)->state(), PeerState::Closed);
  }
}

TEST(WebRtcPeerTest, NothingIsDeliveredAfterClose) {
  WebRtcPeerFactory factory(loopbackOnly());
  std::atomic<int> events{0};
  PeerEvents e;
  e.onState = [&](PeerState) { ++events; };
  auto pc = factory.create(PeerConfig{}, e);
  ASSERT_TRUE(pc.ok());
  // Hold the transport thread so that the answer is still queued when close() is called.
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  MediaLoop::shared().post([opened] { opened.wait(); });
  std::atomic<bool> answered{false};
  (*pc)->answer("not sdp", [&](wl::Result<std::string>) { answered = true; });
  std::thread closer([&] { (*pc)->close(); });
  ASSERT_TRUE(test::waitFor([&] { return (*pc)->state() == PeerState::Closed; }));
  gate.set_value();
  closer.join();  // close() returns once the transport thread has run everything before it
  (*pc)->close();  // idempotent
  EXPECT_FALSE(answered);
  EXPECT_EQ(events, 0);
  // Sending on a closed (never connected) connection is dropped, not a crash.
  std::uint8_t rtp[20] = {0x80, 96};
  (*pc)->send(OutTrack::Screen, rtp);
  (*pc)->requestKeyframe(1234);
}

}  // namespace
}  // namespace wl::sessions::media
