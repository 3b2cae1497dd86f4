// Native system audio for a host page that cannot send it (a session view without WebRTC): the
// room encodes it to Opus and sends it as the source audio while the host has no connection.
#include <opus.h>

#include <cmath>
#include <cstring>

#include "fake_peer.hpp"
#include "room_fixture.hpp"

namespace wl::sessions {
namespace {

// The front end as a room sees it, with an application window that opens every view.
class WindowFrontEnd final : public NativeFrontEnd {
 public:
  Status openPresenter(const std::string&, const std::string&) override { return {}; }
  void closePresenter(const std::string&) override {}
  void stopCapture(const std::string&) override {}
  void requestKeyframe(const std::string&) override {}
  void notifyJoin(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void notifyHands(const std::string&, const std::string&) override {}
};

class NativeAudio : public RoomFixture {
 protected:
  NativeAudio() {
    factory_ = std::make_shared<FakePeerFactory>();
    peers_ = factory_;
    native_ = std::make_shared<WindowFrontEnd>();
  }
  void SetUp() override {
    RoomFixture::SetUp();
    guest_ = admitted("Ada");
    guestPC_ = connect(guest_.token);
    ASSERT_TRUE(room_->attachNative().ok());
    room_->nativeStatus(true, "");
  }
  std::shared_ptr<FakePeerRecord> connect(const std::string& token) {
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    for (int i = 0; i < 10; ++i) sdp += std::string("m=") + (i == 0 ? "video" : "audio") + " 9 UDP/TLS/RTP/SAVPF 96\r\n";
    auto r = call("POST", "offer", json{{"type", "offer"}, {"sdp", sdp}}.dump(), token);
    EXPECT_EQ(r.status, 200) << r.body;
    auto rec = factory_->last();
    rec->state = PeerState::Connected;
    return rec;
  }
  // `frames` of a 440 Hz tone, on both channels or only the left, continuing from earlier calls;
  // `extra` bytes of a partial frame after them.
  void tone(int frames, bool rightToo = true, std::size_t extra = 0) {
    std::vector<float> pcm(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i, ++phase_) {
      pcm[2 * i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * phase_ / 48000.0));
      pcm[2 * i + 1] = rightToo ? pcm[2 * i] : 0.0f;
    }
    std::vector<std::uint8_t> bytes(pcm.size() * sizeof(float) + extra, 0x3f);
    std::memcpy(bytes.data(), pcm.data(), pcm.size() * sizeof(float));
    room_->nativeAudio(bytes);
  }
  std::vector<std::vector<std::uint8_t>> sent() { return guestPC_->sentOn(OutTrack::SourceAudio); }

  std::shared_ptr<FakePeerFactory> factory_;
  Guest guest_;
  std::shared_ptr<FakePeerRecord> guestPC_;
  long phase_ = 0;
};

TEST_F(NativeAudio, EncodedAsTwentyMillisecondOpusPacketsWhileTheHostHasNoConnection) {
  for (int i = 0; i < 5; ++i) tone(480);  // 50 ms in 10 ms chunks: two whole packets, 10 ms left over
  auto packets = sent();
  ASSERT_EQ(packets.size(), 2u);
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    ASSERT_GT(p.size(), 12u);
    if (i > 0) {
      EXPECT_EQ(static_cast<std::uint16_t>((p[2] << 8 | p[3]) - (packets[i - 1][2] << 8 | packets[i - 1][3])), 1);
      auto ts = [](const std::vector<std::uint8_t>& q) {
        return std::uint32_t(q[4]) << 24 | std::uint32_t(q[5]) << 16 | std::uint32_t(q[6]) << 8 | q[7];
      };
      EXPECT_EQ(ts(p) - ts(packets[i - 1]), 960u) << "20 ms of the 48 kHz clock";
    }
    std::vector<float> out(960 * 2);
    int frames = opus_decode_float(decoder, p.data() + 12, static_cast<opus_int32>(p.size() - 12), out.data(), 960, 0);
    EXPECT_EQ(frames, 960);
    if (i == 1) {  // past the encoder's start-up: the tone, on both channels
      double energy = 0;
      for (int k = 0; k < frames; ++k) energy += out[2 * k] * out[2 * k];
      EXPECT_GT(energy / frames, 0.05) << "a 0.5 sine has a mean square of 0.125";
      EXPECT_NEAR(out[2 * 500], out[2 * 500 + 1], 0.05);
    }
  }
  opus_decoder_destroy(decoder);
  // The 10 ms left over and 10 ms more make the third packet.
  tone(480);
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(NativeAudio, APartialFrameIsDroppedAndTheChannelsStayInPlace) {
  for (int i = 0; i < 4; ++i) tone(480, false, 4);  // each chunk ends with half a frame
  auto packets = sent();
  ASSERT_EQ(packets.size(), 2u);
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> out(960 * 2);
  double left = 0, right = 0;
  for (const auto& p : packets) {
    int frames = opus_decode_float(decoder, p.data() + 12, static_cast<opus_int32>(p.size() - 12), out.data(), 960, 0);
    ASSERT_EQ(frames, 960);
    for (int k = 0; k < frames; ++k) {
      left += out[2 * k] * out[2 * k];
      right += out[2 * k + 1] * out[2 * k + 1];
    }
  }
  opus_decoder_destroy(decoder);
  EXPECT_GT(left, 100 * right) << "the left channel's tone stays on the left";
}

TEST_F(NativeAudio, NotEncodedOnceTheHostSendsItOrWhilePausedOrStopped) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"paused", [&] { ASSERT_EQ(act(host(), {{"action", "pause"}, {"enabled", true}}).status, 200); }},
      {"capture stopped", [&] { room_->nativeStatus(false, ""); }},
      {"the host page connected", [&] { connect(host()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    room_->nativeStatus(true, "");  // also ends a pause
    std::size_t before = sent().size();
    tone(960);
    ASSERT_EQ(sent().size(), before + 1) << "encoded before the change";
    c.make();
    tone(1920);
    EXPECT_EQ(sent().size(), before + 1);
  }
}

}  // namespace
}  // namespace wl::sessions
