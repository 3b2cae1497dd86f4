/*
 * Plays the browser's side of a WebRTC session: it writes an offer, takes the answer, and then
 * exchanges protected RTP and RTCP. The calls must come in the order offer(), accept(), send. ICE
 * and DTLS work is done on the shared media loop, and incoming packets pass from ICE to
 * State::received, which feeds the handshake or decrypts media for the callbacks. Once the
 * handshake yields keys, srtpReady_ opens the sending path, which may run on other threads and
 * shares the SRTP session under sendMutex.
 */
#include "support/media_offerer.hpp"

#include <future>
#include <vector>

#include "core/random.hpp"
#include "sessions/media/dtls.hpp"
#include "sessions/media/ice.hpp"
#include "sessions/media/media_loop.hpp"
#include "sessions/media/sdp.hpp"
#include "sessions/media/srtp.hpp"

namespace wl::test {

using namespace wl::sessions::media;

// Held by a shared pointer, while the callbacks keep only weak ones: a late packet or timer finds
// nothing instead of a destroyed object, and State does not keep itself alive through the
// transport it owns.
struct Offerer::State {
  static constexpr std::size_t kOutTracksCount = 10;
  MediaLoop& loop = MediaLoop::shared();
  std::function<void(int, Bytes)> onRtp;
  std::function<void(Bytes)> onRtcp;
  std::unique_ptr<IceTransport> ice;
  std::unique_ptr<DtlsSession> dtls;
  std::unique_ptr<SrtpSession> srtp;
  std::mutex sendMutex;
  std::promise<void> gathered;
  bool gatheredOnce = false;
  std::array<std::uint32_t, kOutTracksCount> roomSsrcs{};
  std::atomic<bool>* ready = nullptr;
  unsigned timer = 0;

  void received(std::span<std::uint8_t> p) {
    switch (classify(p)) {
      case PacketClass::Dtls:
        if (dtls) {
          // Comparing the state before and after catches the one packet that completes the
          // handshake, so the SRTP session is created once. DTLS packets that arrive before
          // accept() has set dtls are dropped.
          bool before = dtls->connected();
          dtls->receive(p);
          if (!before && dtls->connected()) {
            auto made = SrtpSession::create(dtls->keys()->profile, dtls->keys()->send, dtls->keys()->receive);
            if (made) {
              std::lock_guard lock(sendMutex);
              srtp = std::move(*made);
              // Set only after srtp is in place, because the RTP and RTCP branches use srtp
              // without a null check once they see this flag.
              ready->store(true);
            }
          }
        }
        break;
      case PacketClass::Rtp: {
        if (!ready->load()) return;
        // Decryption happens in place and returns the new length; a result too short for an RTP
        // header is dropped.
        std::size_t n = srtp->unprotectRtp(p.data(), p.size());
        if (n < kRtpFixedHeader) return;
        // Bytes 8 to 11 of the RTP header hold the SSRC. Its position in roomSsrcs is the media
        // section reported to the callback, and an unlisted SSRC is ignored.
        std::uint32_t ssrc = load32(p.data() + 8);
        for (std::size_t i = 0; i < roomSsrcs.size(); ++i)
          if (roomSsrcs[i] == ssrc) onRtp(static_cast<int>(i), p.first(n));
        break;
      }
      case PacketClass::Rtcp: {
        if (!ready->load() || !onRtcp) return;
        std::size_t n = srtp->unprotectRtcp(p.data(), p.size());
        if (n) onRtcp(p.first(n));
        break;
      }
      default:
        break;
    }
  }
};

Offerer::Offerer(std::function<void(int, Bytes)> onRtp, std::function<void(Bytes)> onRtcp, bool announceSsrcs)
    : s_(std::make_shared<State>()), announceSsrcs_(announceSsrcs) {
  s_->onRtp = std::move(onRtp);
  s_->onRtcp = std::move(onRtcp);
  s_->ready = &srtpReady_;
  for (auto& x : ssrcs_) {
    std::array<std::uint8_t, 4> b{};
    (void)wl::randomBytes(b);
    // Setting the lowest bit keeps an SSRC from being zero.
    x = load32(b.data()) | 1;
  }
}

Offerer::~Offerer() {
  auto s = s_;
  // The teardown runs on the loop, where the timer and packets are handled. The lock waits for a
  // send in progress, and a later one finds the pointers empty.
  s->loop.run([s] {
    s->loop.cancel(s->timer);
    std::lock_guard lock(s->sendMutex);
    if (s->ice) s->ice->close();
    s->ice.reset();
    s->srtp.reset();
  });
}

wl::Result<std::string> Offerer::offer() {
  auto s = s_;
  wl::Status made;
  // A promise hands out its future only once, so offer() can be called once per object.
  // gatheredOnce likewise guards against setting the value twice, which would throw.
  auto gathered = s->gathered.get_future();
  s->loop.run([&] {
    IceOptions options;
    options.controlling = true;
    options.localAddresses = loopbackOnlyAddresses();  // every interface, as a browser gathers
    IceEvents events;
    std::weak_ptr<State> weak = s;
    events.onPacket = [weak](std::span<std::uint8_t> p) {
      if (auto st = weak.lock()) st->received(p);
    };
    events.onGathered = [weak] {
      auto st = weak.lock();
      if (st && !st->gatheredOnce) {
        st->gatheredOnce = true;
        st->gathered.set_value();
      }
    };
    // The handshake starts when ICE connects, which requires accept() to have created dtls by
    // then.
    events.onConnected = [weak](bool up) {
      auto st = weak.lock();
      if (st && up && st->dtls) st->dtls->start();
    };
    auto ice = IceTransport::create(s->loop, options, std::move(events));
    if (!ice) {
      made = ice.error();
      return;
    }
    s->ice = std::move(*ice);
    made = s->ice->gather();
  });
  if (!made) return made.error();
  if (gathered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return wl::Error("The load generator gathered no candidates");
  }
  auto identity = DtlsIdentity::shared();
  if (!identity) return identity.error();
  std::string ufrag, pwd;
  std::vector<std::string> candidates;
  s->loop.run([&] {
    ufrag = s->ice->ufrag();
    pwd = s->ice->pwd();
    candidates = s->ice->localCandidates();
  });
  // What Chromium writes for the session page's transceivers (fewer codecs).
  std::string o = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                  "a=group:BUNDLE 0 1 2 3 4 5 6 7 8 9\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n";
  // All sections are bundled on one transport, so the candidates and the transport-wide extension
  // appear only in section 0, while credentials and fingerprint are repeated in each.
  auto common = [&](int mid, const std::string& direction) {
    std::string m = "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n";
    if (mid == 0)
      for (const auto& c : candidates) m += "a=" + c + "\r\n";
    m += "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n";
    m += "a=fingerprint:" + identity.value()->fingerprint() + "\r\na=setup:actpass\r\n";
    m += "a=mid:" + std::to_string(mid) + "\r\n";
    m += "a=extmap:" + std::to_string(kMidExtension) + " urn:ietf:params:rtp-hdrext:sdes:mid\r\n";
    if (mid == 0) m += "a=extmap:" + std::to_string(kTwccExtension) + " " + std::string(kTransportCcUri) + "\r\n";
    m += "a=" + direction + "\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
    return m;
  };
  // With announcing turned off the offer names no SSRC, and the other side has to tell the streams
  // apart by other means, such as the mid extension.
  auto ssrcLines = [this](std::uint32_t ssrc) -> std::string {
    if (!announceSsrcs_) return "";
    return "a=ssrc:" + std::to_string(ssrc) + " cname:loadgen\r\na=ssrc:" + std::to_string(ssrc) + " msid:- t\r\n";
  };
  o += "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n" + common(0, "sendrecv") + "a=msid:- t0\r\n" +
       "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 transport-cc\r\n"
       "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
       "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n" +
       ssrcLines(ssrcs_[0]);
  // One video and nine audio sections make the ten of the BUNDLE line and kOutTracksCount.
  // Sections 1 and 2 also send, so they alone get a track and an SSRC; 3 to 9 only receive.
  for (int mid = 1; mid < 10; ++mid) {
    o += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + common(mid, mid <= 2 ? "sendrecv" : "recvonly") +
         "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";
    if (mid <= 2) o += "a=msid:- t" + std::to_string(mid) + "\r\n" + ssrcLines(ssrcs_[static_cast<std::size_t>(mid)]);
  }
  return o;
}

wl::Status Offerer::accept(const std::string& answer) {
  auto parsed = parseOffer(answer);  // the same reader serves an answer's attributes
  if (!parsed) return parsed.error();
  auto s = s_;
  std::string fingerprint = parsed->fingerprint;
  std::vector<std::string> candidates;
  // A session-level fingerprint takes precedence; otherwise the first one found in a section is
  // used. A section without an SSRC leaves its entry at 0.
  for (std::size_t i = 0; i < parsed->media.size() && i < s->roomSsrcs.size(); ++i) {
    const SdpMedia& m = parsed->media[i];
    if (fingerprint.empty()) fingerprint = m.fingerprint;
    if (!m.ssrcs.empty()) s->roomSsrcs[i] = m.ssrcs.front().ssrc;
    candidates.insert(candidates.end(), m.candidates.begin(), m.candidates.end());
  }
  std::string ufrag = parsed->iceUfrag, pwd = parsed->icePwd;
  wl::Status result;
  s->loop.run([&] {
    std::weak_ptr<State> weak = s;
    auto dtls = DtlsSession::create(DtlsRole::Client, fingerprint, [weak](std::span<const std::uint8_t> d) {
      if (auto st = weak.lock(); st && st->ice) st->ice->send(d);
    });
    if (!dtls) {
      result = dtls.error();
      return;
    }
    s->dtls = std::move(*dtls);
    // DTLS runs over datagrams and must resend lost flights itself, so its deadline is polled
    // every 50 ms. Returning false ends the timer once the handshake is done.
    s->timer = s->loop.every(std::chrono::milliseconds(50), [weak] {
      auto st = weak.lock();
      if (!st || !st->dtls || st->dtls->connected()) return false;
      if (auto t = st->dtls->timeout(); t && t->count() <= 0) st->dtls->onTimeout();
      return true;
    });
    // Comes after dtls is set, because ICE may connect from here on and onConnected would
    // otherwise start nothing.
    result = s->ice->setRemote(ufrag, pwd, candidates);
  });
  return result;
}

// section must be 0 to 9; the index is not checked.
std::uint32_t Offerer::roomSsrc(int section) const { return s_->roomSsrcs[static_cast<std::size_t>(section)]; }

// The packet is protected in place and grows by its authentication data, so the buffer needs spare
// room beyond length.
void Offerer::sendRtcp(std::uint8_t* buffer, std::size_t length) { protectAndSend(buffer, length, true); }
void Offerer::send(std::uint8_t* buffer, std::size_t length) { protectAndSend(buffer, length, false); }

void Offerer::protectAndSend(std::uint8_t* buffer, std::size_t length, bool rtcp) {
  if (!srtpReady_.load()) return;
  std::lock_guard lock(s_->sendMutex);
  // Checked again under the lock, since the destructor may have cleared both after the flag was
  // read.
  if (!s_->srtp || !s_->ice) return;
  std::size_t n = rtcp ? s_->srtp->protectRtcp(buffer, length) : s_->srtp->protectRtp(buffer, length);
  if (n) s_->ice->send({buffer, n});
}

}  // namespace wl::test
