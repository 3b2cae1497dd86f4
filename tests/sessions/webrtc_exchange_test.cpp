// The WebRTC transport against our own offering peer over real ICE, DTLS and SRTP on this
// machine: which incoming stream a packet belongs to (by announced SSRC or by the mid extension),
// the rewrite of SSRC and payload type on send, NACK resends, keyframe requests in both
// directions and transport-wide feedback.
#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "sessions/media/rtcp.hpp"
#include "sessions/media/rtp.hpp"
#include "sessions/media/webrtc_peer.hpp"
#include "support/media_offerer.hpp"
#include "support/sandbox.hpp"

namespace wl::sessions::media {
namespace {

using Packet = std::vector<std::uint8_t>;

struct Seen {
  std::mutex mu;
  std::vector<InTrack> tracks;  // one per packet the room received
  std::vector<OutTrack> keyframes;
  std::vector<std::pair<int, Packet>> atClient;  // section, packet
  std::vector<Packet> rtcpAtClient;

  template <class F>
  auto with(F f) {
    std::lock_guard lock(mu);
    return f();
  }
};

// One connection: the room's side from the factory, the participant's from the offerer.
struct Exchange {
  Seen seen;
  WebRtcPeerFactory factory;
  std::unique_ptr<PeerConnection> pc;
  std::unique_ptr<test::Offerer> client;

  explicit Exchange(bool announceSsrcs = true, WebRtcOptions options = {}) : factory(options) {
    PeerEvents e;
    e.onRtp = [this](const InTrack& t, std::span<std::uint8_t>) { seen.with([&] { seen.tracks.push_back(t); }); };
    e.onKeyframeRequest = [this](OutTrack t) { seen.with([&] { seen.keyframes.push_back(t); }); };
    auto made = factory.create(PeerConfig{}, e);
    EXPECT_TRUE(made.ok());
    pc = std::move(*made);
    client = std::make_unique<test::Offerer>(
        [this](int section, Bytes p) { seen.with([&] { seen.atClient.emplace_back(section, Packet(p.begin(), p.end())); }); },
        [this](Bytes p) { seen.with([&] { seen.rtcpAtClient.emplace_back(p.begin(), p.end()); }); }, announceSsrcs);
    auto offer = client->offer();
    EXPECT_TRUE(offer.ok());
    std::promise<wl::Result<std::string>> answered;
    auto future = answered.get_future();
    pc->answer(*offer, [&](wl::Result<std::string> r) { answered.set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    auto answer = future.get();
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().message);
    EXPECT_TRUE(client->accept(*answer).ok());
    EXPECT_TRUE(test::waitFor([&] { return client->connected() && pc->state() == PeerState::Connected; }));
  }
  ~Exchange() {
    pc->close();
    client.reset();
  }

  // An RTP packet as Chromium sends it: one-byte extensions with the mid and, on video, the
  // transport-wide sequence number.
  void sendFromClient(int section, std::uint16_t seq, std::uint16_t twcc = 0) {
    std::array<std::uint8_t, 1500> b{};
    int pt = section == 0 ? test::Offerer::kVideoPayloadType : test::Offerer::kOpusPayloadType;
    writeRtpHeader({b.data(), 12}, false, static_cast<std::uint8_t>(pt), seq, seq * 3000u, client->ssrc(section));
    b[0] |= 0x10;
    std::uint8_t ext[12] = {0xBE, 0xDE, 0, 2, test::Offerer::kMidExtension << 4, static_cast<std::uint8_t>('0' + section),
                            test::Offerer::kTwccExtension << 4 | 1, static_cast<std::uint8_t>(twcc >> 8),
                            static_cast<std::uint8_t>(twcc), 0, 0, 0};
    if (section != 0) ext[6] = ext[7] = ext[8] = 0;  // padding: transport-cc is negotiated on video
    std::memcpy(b.data() + 12, ext, sizeof ext);
    client->send(b.data(), 24 + 100);
  }

  void rtcpFromClient(const std::function<void(RtcpWriter&)>& write) {
    std::array<std::uint8_t, 1500> b{};
    RtcpWriter w({b.data(), 1200});
    write(w);
    client->sendRtcp(b.data(), w.size());
  }

  std::size_t atClient(int section, std::uint16_t seq) {
    return seen.with([&] {
      return static_cast<std::size_t>(std::count_if(seen.atClient.begin(), seen.atClient.end(), [&](auto& p) {
        return p.first == section && sequenceOf(p.second) == seq;
      }));
    });
  }
};

TEST(WebRtcExchangeTest, IncomingStreamsAreFoundByAnnouncedSsrcOrByMid) {
  for (bool announce : {true, false}) {
    Exchange x(announce);
    // Sent until received: the first packets may race the end of the handshake on the room's side.
    ASSERT_TRUE(test::waitFor([&] {
      x.sendFromClient(0, 1, 1);
      x.sendFromClient(1, 1);
      return x.seen.with([&] { return x.seen.tracks.size() >= 2; });
    })) << "announced: " << announce;
    auto tracks = x.seen.with([&] { return x.seen.tracks; });
    bool video = false, mic = false;
    for (const auto& t : tracks) {
      if (t.mid == "0") {
        video = true;
        EXPECT_EQ(t.kind, MediaKind::Video);
        EXPECT_EQ(t.codec, "video/H264");
        EXPECT_EQ(t.ssrc, x.client->ssrc(0));
      } else {
        mic = true;
        EXPECT_EQ(t.mid, "1") << "announced: " << announce;
        EXPECT_EQ(t.kind, MediaKind::Audio);
        EXPECT_EQ(t.codec, "audio/opus");
        EXPECT_EQ(t.ssrc, x.client->ssrc(1));
      }
    }
    EXPECT_TRUE(video && mic) << "announced: " << announce;
  }
}

TEST(WebRtcExchangeTest, SendRewritesSsrcAndPayloadTypeAndNackResendsFromTheHistory) {
  // Every first transmission of the screen is lost on the way: what arrives is a resend. (A copy
  // of a packet that did arrive would be refused by the receiver's SRTP replay check.)
  WebRtcOptions lossy;
  lossy.dropScreenShare = 1;
  Exchange x(true, lossy);
  std::array<std::uint8_t, 200> rtp{};
  writeRtpHeader({rtp.data(), 12}, true, 96, 500, 9000, 0x11111111);
  x.pc->send(OutTrack::Screen, {rtp.data(), 120});
  writeRtpHeader({rtp.data(), 12}, false, 111, 42, 960, 0x22222222);
  x.pc->send(micTrack(0), {rtp.data(), 60});
  ASSERT_TRUE(test::waitFor([&] { return x.atClient(1, 42) == 1; }));
  EXPECT_EQ(x.atClient(0, 500), 0u);
  // A NACK for the screen packet brings it; one for a packet never sent, or for the microphone
  // (no NACK is negotiated for audio), brings nothing.
  x.rtcpFromClient([&](RtcpWriter& w) {
    std::uint16_t lost[] = {500, 501};
    w.nack(x.client->ssrc(0), x.client->roomSsrc(0), lost);
    std::uint16_t mic[] = {42};
    w.nack(x.client->ssrc(0), x.client->roomSsrc(1), mic);
  });
  ASSERT_TRUE(test::waitFor([&] { return x.atClient(0, 500) == 1; }));
  // Sent afterwards on the same path, so once it has arrived whatever the NACK caused has too.
  writeRtpHeader({rtp.data(), 12}, false, 111, 43, 1920, 0x22222222);
  x.pc->send(micTrack(0), {rtp.data(), 60});
  ASSERT_TRUE(test::waitFor([&] { return x.atClient(1, 43) == 1; }));
  EXPECT_EQ(x.atClient(0, 501), 0u);
  EXPECT_EQ(x.atClient(1, 42), 1u);
  x.seen.with([&] {
    for (auto& [section, p] : x.seen.atClient) {
      auto h = parseRtp(p);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->ssrc, x.client->roomSsrc(section));
      EXPECT_EQ(h->payloadType, section == 0 ? test::Offerer::kVideoPayloadType : test::Offerer::kOpusPayloadType);
      if (section == 0) {
        EXPECT_TRUE(h->marker);
        EXPECT_EQ(h->timestamp, 9000u);
      }
    }
  });
}

TEST(WebRtcExchangeTest, ABurstLongerThanOneBatchArrivesWholeAndInOrder) {
  // The room queues what it sends and sends the queue once the loop is idle or the queue is full;
  // 100 packets at once fill it twice over (small ones: the receiving socket's buffer must hold
  // them all).
  Exchange x;
  std::array<std::uint8_t, 1300> rtp{};
  for (std::uint16_t seq = 1; seq <= 100; ++seq) {
    writeRtpHeader({rtp.data(), 12}, seq == 100, 96, seq, 9000, 0x11111111);
    x.pc->send(OutTrack::Screen, {rtp.data(), seq % 7 == 0 ? 40u : 300u});
  }
  ASSERT_TRUE(test::waitFor([&] { return x.seen.with([&] { return x.seen.atClient.size(); }) >= 100; }));
  x.seen.with([&] {
    ASSERT_EQ(x.seen.atClient.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) {
      EXPECT_EQ(x.seen.atClient[i].first, 0);
      EXPECT_EQ(sequenceOf(x.seen.atClient[i].second), i + 1);
      EXPECT_EQ(x.seen.atClient[i].second.size(), (i + 1) % 7 == 0 ? 40u : 300u);
    }
  });
}

TEST(WebRtcExchangeTest, KeyframeRequestsFromTheParticipantNameTheTrack) {
  Exchange x;
  struct Case {
    const char* what;
    std::function<void(RtcpWriter&)> write;
    std::vector<OutTrack> expected;
  } cases[] = {
      {"PLI for the screen", [&](RtcpWriter& w) { w.pli(x.client->ssrc(0), x.client->roomSsrc(0)); }, {OutTrack::Screen}},
      {"FIR for the screen", [&](RtcpWriter& w) { w.fir(x.client->ssrc(0), x.client->roomSsrc(0), 1); }, {OutTrack::Screen}},
      {"PLI for the last microphone slot", [&](RtcpWriter& w) { w.pli(x.client->ssrc(0), x.client->roomSsrc(8)); },
       {micTrack(7)}},
      {"PLI for an unknown stream", [&](RtcpWriter& w) { w.pli(x.client->ssrc(0), 0xDEADBEEF); }, {}},
      {"two PLIs for the screen in one compound", [&](RtcpWriter& w) {
         w.pli(x.client->ssrc(0), x.client->roomSsrc(0));
         w.pli(x.client->ssrc(0), x.client->roomSsrc(0));
       }, {OutTrack::Screen}},
  };
  for (const auto& c : cases) {
    x.seen.with([&] { x.seen.keyframes.clear(); });
    x.rtcpFromClient(c.write);
    // A FIR for the source audio afterwards marks the end of what the case's packet caused.
    x.rtcpFromClient([&](RtcpWriter& w) { w.fir(x.client->ssrc(0), x.client->roomSsrc(9), 2); });
    ASSERT_TRUE(test::waitFor([&] {
      return x.seen.with([&] { return !x.seen.keyframes.empty() && x.seen.keyframes.back() == OutTrack::SourceAudio; });
    })) << c.what;
    auto got = x.seen.with([&] { return x.seen.keyframes; });
    got.pop_back();
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(WebRtcExchangeTest, PliToTheParticipantAndTransportWideFeedbackOnItsVideo) {
  Exchange x;
  x.pc->requestKeyframe(x.client->ssrc(0));
  for (std::uint16_t i = 1; i <= 20; ++i) x.sendFromClient(0, i, i);
  bool pli = false, twcc = false;
  ASSERT_TRUE(test::waitFor([&] {
    x.seen.with([&] {
      for (const auto& compound : x.seen.rtcpAtClient) {
        RtcpReader r(compound);
        RtcpPacket p;
        while (r.next(p)) {
          if (isPli(p)) {
            auto fb = parseFeedback(p);
            pli = pli || (fb && fb->mediaSsrc == x.client->ssrc(0));
          }
          if (isTwcc(p)) {
            auto fb = parseTwcc(p);
            twcc = twcc || (fb && fb->mediaSsrc == x.client->ssrc(0) && fb->statusCount > 0);
          }
        }
      }
    });
    return pli && twcc;
  })) << "PLI " << pli << ", transport-wide feedback " << twcc;
}

}  // namespace
}  // namespace wl::sessions::media
