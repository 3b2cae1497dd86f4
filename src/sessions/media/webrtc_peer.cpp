/*
 * Carries one participant's WebRTC connection from the SDP offer to protected media in both
 * directions. An offer is parsed and planned on the media loop thread, ICE gathers candidates, and
 * the answer goes out when gathering ends or its time is up. The DTLS handshake then yields the
 * SRTP keys, and from there incoming packets are sorted by class, decrypted and handed to the
 * event callbacks. Outgoing media may come from other threads, so the ICE and SRTP pointers, the
 * outgoing tracks and the batch queue are shared under one mutex, with an atomic flag telling when
 * the keys are in place. Closing runs a teardown on the loop thread, after which no callback is
 * left to call.
 */
#include "sessions/media/webrtc_peer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/random.hpp"
#include "sessions/media/dtls.hpp"
#include "sessions/media/history.hpp"
#include "sessions/media/ice.hpp"
#include "sessions/media/media_loop.hpp"
#include "sessions/media/rtcp.hpp"
#include "sessions/media/rtp.hpp"
#include "sessions/media/sdp.hpp"
#include "sessions/media/srtp.hpp"
#include "sessions/media/twcc.hpp"

namespace wl::sessions::media {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The largest RTP or RTCP packet we send or accept; what browsers send stays under 1200.
constexpr std::size_t kMaxPacket = 1500;
// Media packets sent in one batch at most: a frame of a high-rate screen (about 50 KB).
constexpr std::size_t kSendBatch = 48;
// Reports go out once a second (RFC 3550 §6.2 lets a two-party session go faster than 5 s; the
// browsers' own interval is about one second), which also keeps the path alive between media.
constexpr milliseconds kReportInterval{1000};
// Transport-wide feedback every 100 ms, the pace Chromium's own receiver keeps.
constexpr milliseconds kTwccInterval{100};
// The resolution of the liveness thresholds: a quiet connection may change state up to this much
// after the configured time.
constexpr milliseconds kLivenessInterval{500};
constexpr milliseconds kDtlsTick{50};
// An upper bound: startAnswer() waits no longer than half of gatherFor, so that ICE has time left
// to gather before the answer is due.
constexpr milliseconds kLookupFor{3000};

const wl::Error& negotiationFailed() {
  static const wl::Error e("Could not negotiate media", 400);
  return e;
}

// Wall-clock time as 32.32 fixed point seconds. Half a second is 500000 µs, and (500000 << 32) /
// 1000000 gives 0x80000000. The remainder stays below 2^20, so the shift cannot overflow 64 bits.
std::uint64_t ntpNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  std::uint64_t seconds = static_cast<std::uint64_t>(micros / 1000000) + 2208988800ULL;  // 1900 epoch
  std::uint64_t fraction = (static_cast<std::uint64_t>(micros % 1000000) << 32) / 1000000;
  return seconds << 32 | fraction;
}

std::uint32_t randomWord() {
  std::array<std::uint8_t, 4> b{};
  (void)wl::randomBytes(b);
  return load32(b.data());
}

// RTP timestamp units per second, needed to compare arrival times with timestamps and to
// extrapolate a stream's clock.
int clockRateOf(MediaKind kind) { return kind == MediaKind::Video ? 90000 : 48000; }

// What the room knows of one stream the participant sends, for its receiver reports
// (RFC 3550 Appendix A.1, A.3, A.8).
struct Reception {
  std::uint32_t ssrc = 0;
  int clockRate = 90000;
  bool started = false;
  std::uint16_t maxSequence = 0;
  // Added to maxSequence to extend it past 16 bits; grows by 65536 at each wrap.
  std::uint32_t cycles = 0;
  std::uint32_t baseSequence = 0;
  std::uint32_t received = 0;
  // Totals as of the last report block, from which block() derives the figures for the interval
  // since then.
  std::uint32_t expectedPrior = 0;
  std::uint32_t receivedPrior = 0;
  // Running mean deviation in RTP timestamp units, not in milliseconds.
  double jitter = 0;
  std::int64_t lastTransit = 0;
  // Zero means no sender report has arrived yet, and block() then leaves the delay field alone.
  std::uint32_t lastSenderReport = 0;
  Clock::time_point lastSenderReportAt{};

  // Takes in one decrypted packet. Reordered packets and duplicates count as received but leave
  // maxSequence alone, so the loss figures can drop below zero, which block() allows for.
  void update(std::uint16_t sequence, std::uint32_t timestamp, Clock::time_point now) {
    if (!started) {
      started = true;
      baseSequence = sequence;
      maxSequence = sequence;
    } else if (sequenceNewer(sequence, maxSequence)) {
      // Newer but numerically smaller means the 16-bit number wrapped: 65535 followed by 0 gives
      // cycles 65536 and an extended sequence of 65536.
      if (sequence < maxSequence) cycles += 65536;
      maxSequence = sequence;
    }
    ++received;
    auto arrival = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Arrival time minus RTP timestamp, in clock units. The two clocks have unrelated origins, so
    // the value itself means nothing; only its change from packet to packet does.
    std::int64_t transit = arrival * clockRate / 1000000 - static_cast<std::int64_t>(timestamp);
    // The first packet has no earlier transit to compare with.
    if (received > 1) {
      double d = static_cast<double>(std::llabs(transit - lastTransit));
      jitter += (d - jitter) / 16.0;
    }
    lastTransit = transit;
  }

  // Builds the report block and starts a new interval, so it must run once per report: a second
  // call straight after would see an interval with nothing expected and report no loss.
  ReportBlock block(Clock::time_point now) {
    ReportBlock b;
    b.ssrc = ssrc;
    std::uint32_t extended = cycles + maxSequence;
    // Both ends count, hence the one: a first packet 100 and a highest 109 make 10 expected.
    std::uint32_t expected = extended - baseSequence + 1;
    std::int64_t lost = static_cast<std::int64_t>(expected) - received;
    // The field is a signed 24-bit number on the wire.
    b.cumulativeLost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
    std::uint32_t expectedInterval = expected - expectedPrior;
    std::uint32_t receivedInterval = received - receivedPrior;
    expectedPrior = expected;
    receivedPrior = received;
    std::int64_t lostInterval = static_cast<std::int64_t>(expectedInterval) - receivedInterval;
    // Loss as a fraction of 256: 100 expected and 95 received give (5 << 8) / 100 = 12. A total
    // loss would give 256, which does not fit a byte, so it is capped at 255; duplicates that
    // outnumber the losses give 0.
    b.fractionLost = expectedInterval == 0 || lostInterval <= 0
                         ? 0
                         : static_cast<std::uint8_t>(std::min<std::int64_t>(255, (lostInterval << 8) / expectedInterval));
    b.highestSequence = extended;
    b.jitter = static_cast<std::uint32_t>(jitter);
    b.lastSenderReport = lastSenderReport;
    if (lastSenderReport != 0) {
      auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - lastSenderReportAt).count();
      // In units of 1/65536 second: 1.5 s becomes 98304.
      b.delaySinceLastSenderReport = static_cast<std::uint32_t>(since * 65536 / 1000000);
    }
    return b;
  }
};

// One of the room's outgoing tracks on this connection.
struct Sending {
  bool active = false;  // the participant accepted it and receives on it
  // The number agreed in the answer; send() writes it over the one the packet came with.
  std::uint8_t payloadType = 0;
  std::uint32_t ssrc = 0;
  int clockRate = 48000;
  // For the sender report: what was sent, and where the stream's clock stood at the last send.
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;
  std::uint32_t lastTimestamp = 0;
  Clock::time_point lastSend{};
};

class Peer;

// The connections with media queued, sent by one deferred task of the loop for all of them: a
// packet that goes to every member costs one wake-up of the loop, not one per connection.
class PendingFlushes {
 public:
  // Called by send() with the peer's sendMutex_ held, so the lock order is sendMutex_, then mu_.
  // Only the first peer since the last run schedules the task; the others just join the list.
  void add(MediaLoop& loop, std::weak_ptr<Peer> peer) {
    std::lock_guard lock(mu_);
    peers_.push_back(std::move(peer));
    if (armed_) return;
    armed_ = true;
    loop.deferred([this] { run(); });
  }

 private:
  // Defined below Peer, because it calls flush() and needs the complete class.
  void run();
  std::mutex mu_;
  // Swapped at each run, so both keep their storage and a steady flow of media soon stops
  // allocating here.
  std::vector<std::weak_ptr<Peer>> peers_, running_;
  bool armed_ = false;
};

PendingFlushes& pendingFlushes() {
  static PendingFlushes* flushes = new PendingFlushes();  // used until the process ends, as the loop
  return *flushes;
}

// The connection proper. Negotiation, receiving and timers run on the loop thread, while send()
// may run elsewhere. Callbacks stored in the timers, ICE and DTLS hold weak pointers, since a
// strong one inside an object the peer owns would keep it alive for ever; tasks posted once hold
// strong ones.
class Peer final : public std::enable_shared_from_this<Peer> {
 public:
  Peer(const WebRtcOptions& options, const PeerConfig& config, PeerEvents events,
       std::vector<IceServerAddress> servers)
      : options_(options), config_(config), events_(std::move(events)), servers_(std::move(servers)) {
    // Each track needs a nonzero SSRC unlike the others, as feedback is matched to a track by SSRC
    // alone. Slots not drawn yet still hold 0 and so cannot clash with a nonzero draw.
    for (auto& s : out_) {
      do {
        s.ssrc = randomWord();
      } while (s.ssrc == 0 || std::count_if(out_.begin(), out_.end(), [&](const Sending& o) { return &o != &s && o.ssrc == s.ssrc; }));
    }
    auto cname = wl::randomID(8);
    cname_ = cname ? *cname : "wayloft";
    // The lowest bit keeps the state from being zero, a value the xorshift in dropNext() could not
    // leave.
    dropState_ = randomWord() | 1;
  }

  // Moves the work to the loop thread, where `done` is called too. If the peer is closed before
  // the answer is ready, `done` is dropped without a call.
  void answer(std::string offerSdp, std::function<void(wl::Result<std::string>)> done) {
    auto self = shared_from_this();
    loop_.post([self, sdp = std::move(offerSdp), done = std::move(done)]() mutable {
      self->startAnswer(std::move(sdp), std::move(done));
    });
  }

  // Media is protected at once and queued; the queue goes out in one batch once the loop has
  // handled the packets that arrived together (a frame's packets reach the room in one burst),
  // or when it is full.
  void send(OutTrack track, std::span<const std::uint8_t> rtp) {
    // Spares the lock while there are no keys. The acquire pairs with the release store in
    // receivedDtls(); the pointers are still checked under the lock, because teardown() may have
    // taken them in between.
    if (!srtpReady_.load(std::memory_order_acquire)) return;
    auto index = static_cast<std::size_t>(track);
    if (index >= out_.size() || rtp.size() < kRtpFixedHeader || rtp.size() > kMaxPacket) return;
    auto now = Clock::now();
    std::lock_guard lock(sendMutex_);
    Sending& s = out_[index];
    if (!srtp_ || !ice_ || !s.active) return;
    // A full queue goes out here, on the caller's thread, which frees every slot.
    if (queued_ == queue_.size()) flushLocked();
    Queued& slot = queue_[queued_];
    std::uint8_t* buffer = slot.bytes.data();
    // The caller's packet is copied because payload type, SSRC and encryption differ per
    // participant and protection works in place; the slot has room for the SRTP overhead.
    std::memcpy(buffer, rtp.data(), rtp.size());
    MutableBytes packet(buffer, rtp.size());
    setPayloadType(packet, s.payloadType);
    setSsrc(packet, s.ssrc);
    ++s.packets;
    s.octets += static_cast<std::uint32_t>(rtp.size() - kRtpFixedHeader);
    // Bytes 4 to 7 of the RTP header. sendReports() extrapolates the stream's clock from this pair
    // of timestamp and send time.
    s.lastTimestamp = load32(buffer + 4);
    s.lastSend = now;
    if (track == OutTrack::Screen) {
      // Stored before encryption, with the header already rewritten, and before the simulated
      // loss, so that a NACK for a dropped packet can still be answered.
      history_.store(packet, now);
      if (dropNext()) return;  // lost on the way, as far as the participant can tell
    }
    slot.size = srtp_->protectRtp(buffer, rtp.size());
    // queued_ has not moved yet, so the next packet reuses this slot.
    if (slot.size == 0) return;
    ++queued_;
    // One registration covers all packets until the next flush().
    if (!flushPending_) {
      flushPending_ = true;
      pendingFlushes().add(loop_, weak_from_this());
    }
  }

  // Sends what send() queued (from the loop's deferred task).
  void flush() {
    std::lock_guard lock(sendMutex_);
    // Cleared under the lock that also guards the queue, so a packet queued after this flush
    // registers the peer again.
    flushPending_ = false;
    flushLocked();
  }

  // Needs no lock to read the SSRC, which is fixed at construction. Before the SRTP keys exist,
  // sendRtcp() drops the request.
  void requestKeyframe(std::uint32_t mediaSsrc) {
    std::array<std::uint8_t, 64> buffer;
    RtcpWriter w(buffer);
    if (w.pli(out_[0].ssrc, mediaSsrc)) sendRtcp(w.bytes());
  }

  PeerState state() const { return state_.load(); }

  void close() {
    // Makes a second close(), such as the one from Connection's destructor, do nothing.
    if (closed_.exchange(true)) return;
    // Stored directly: setState() returns early once closed_ is set, so closing raises no onState
    // event.
    state_.store(PeerState::Closed);
    auto self = shared_from_this();
    // On the loop thread (inside one of our own callbacks) the teardown waits for the callback to
    // return; elsewhere it is done before close() returns, so no event can follow it.
    if (loop_.onLoopThread()) {
      loop_.post([self] { self->teardown(); });
    } else {
      // Blocks until the loop has run the teardown, so the caller must not hold a lock that one of
      // the peer's callbacks may be waiting for.
      loop_.run([self] { self->teardown(); });
    }
  }

 private:
  // ---- answering

  void startAnswer(std::string sdp, std::function<void(wl::Result<std::string>)> done) {
    if (closed_) return;
    // One negotiation per peer. A later offer is refused through its own `done` and leaves the
    // first undisturbed; an offer that failed to parse or plan has set neither flag, so another
    // may follow it.
    if (done_ || answered_) {
      done(negotiationFailed());
      return;
    }
    auto offer = parseOffer(sdp);
    if (!offer) {
      done(offer.error());
      return;
    }
    auto plan = planAnswer(*offer);
    if (!plan) {
      done(plan.error());
      return;
    }
    offer_ = std::move(*offer);
    plan_ = std::move(*plan);
    done_ = std::move(done);
    // The session-level fingerprint wins; otherwise the first media section that has one supplies
    // it.
    std::string fingerprint = offer_.fingerprint;
    for (const auto& m : offer_.media)
      if (fingerprint.empty()) fingerprint = m.fingerprint;
    std::weak_ptr<Peer> weak = weak_from_this();
    auto dtls = DtlsSession::create(DtlsRole::Server, fingerprint, [weak](std::span<const std::uint8_t> d) {
      if (auto self = weak.lock()) self->sendRaw(d);
    });
    if (!dtls) {
      finish(negotiationFailed());
      return;
    }
    dtls_ = std::move(*dtls);
    // Section i of the plan is outgoing track i. This is written without sendMutex_ because send()
    // does not look at out_ until srtpReady_ is set, and that release store publishes these
    // fields.
    for (std::size_t i = 0; i < plan_.sections.size(); ++i) {
      const SectionPlan& p = plan_.sections[i];
      Sending& s = out_[i];
      s.active = p.accepted && (p.direction == Direction::SendRecv || p.direction == Direction::SendOnly);
      s.payloadType = static_cast<std::uint8_t>(std::max(0, p.payloadType));
      s.clockRate = clockRateOf(p.kind);
      if (p.midExtension) midExtension_ = static_cast<std::uint8_t>(p.midExtension);
      if (p.twccExtension) twccExtension_ = static_cast<std::uint8_t>(p.twccExtension);
    }
    incoming_ = plan_.incoming();
    // Entries exist before any media, so a sender report that precedes the first RTP packet is
    // kept; they stay out of our reports until `started` is set.
    for (const auto& t : incoming_) receptionOf(t);
    // The deadline for the answer: it then goes out with the candidates found so far. Returning
    // false makes the timer fire once.
    gatherTimer_ = loop_.every(config_.gatherFor, [weak] {
      if (auto self = weak.lock()) self->finishGathering();
      return false;
    });
    // Addresses first: a STUN or TURN server given by name is looked up off the loop thread.
    // A lookup that hangs (a resolver that does not answer) must not cost the whole answer, so
    // after kLookupFor ICE starts with the servers known by then.
    std::vector<IceServerAddress> numeric;
    for (const auto& server : servers_)
      if (isIpAddress(server.host)) numeric.push_back(server);
    // Nothing to look up, which includes having no servers at all.
    if (numeric.size() == servers_.size()) {
      startIce(servers_);
      return;
    }
    auto self = shared_from_this();
    // The strong reference keeps the peer alive until the lookup returns, even after close().
    // servers_ does not change after construction, so the thread reads it without a lock.
    std::thread([self] {
      std::vector<IceServerAddress> resolved;
      for (auto server : self->servers_) {
        auto address = resolveIceHost(server.host);
        if (!address) continue;  // an unknown server gives no candidates; the others still serve
        server.host = *address;
        resolved.push_back(std::move(server));
      }
      self->loop_.post([self, resolved = std::move(resolved)] { self->startIce(resolved); });
    }).detach();
    // With a gatherFor of 4 s this fires after 2 s. Whichever comes first, this timer or the
    // finished lookup, starts ICE; iceStarted_ turns the other into a no-op.
    timers_.push_back(loop_.every(std::min<milliseconds>(kLookupFor, config_.gatherFor / 2),
                                  [weak, numeric = std::move(numeric)] {
                                    if (auto self = weak.lock()) self->startIce(numeric);
                                    return false;
                                  }));
  }

  void startIce(const std::vector<IceServerAddress>& servers) {
    if (closed_ || answered_ || iceStarted_) return;
    iceStarted_ = true;
    std::weak_ptr<Peer> weak = weak_from_this();
    IceEvents events;
    events.onPacket = [weak](std::span<std::uint8_t> p) {
      if (auto self = weak.lock()) self->received(p);
    };
    events.onGathered = [weak] {
      if (auto self = weak.lock()) self->finishGathering();
    };
    // A connected ICE path alone changes no state: Connected needs the SRTP keys and is set in
    // receivedDtls().
    events.onConnected = [weak](bool) {};
    events.onFailed = [weak] {
      if (auto self = weak.lock()) self->setState(PeerState::Failed);
    };
    IceOptions options;
    options.servers = servers;
    options.localAddresses = options_.localAddresses;
    // libnice reaches a server only from candidates of its own scope: one on the loopback address
    // (a relay on the same machine) needs the loopback address among the host candidates.
    if (options.localAddresses.empty() &&
        std::any_of(servers.begin(), servers.end(), [](const IceServerAddress& s) { return isLoopbackAddress(s.host); })) {
      options.localAddresses = everyLocalAddress();
    }
    auto ice = IceTransport::create(loop_, std::move(options), std::move(events));
    if (!ice) {
      finish(negotiationFailed());
      return;
    }
    {
      // The loop thread is the only one to change ice_, yet the lock is needed because send()
      // reads the pointer on other threads.
      std::lock_guard lock(sendMutex_);
      ice_ = std::move(*ice);
    }
    // Must follow the assignment above, since finishGathering() fails the negotiation when ice_ is
    // still null.
    if (!ice_->gather()) finish(negotiationFailed());
  }

  // Reached from ICE when gathering ends and from the gather timer; answered_ lets the first one
  // through and stops the other.
  void finishGathering() {
    if (closed_ || answered_ || !done_) return;
    if (!ice_) {
      finish(negotiationFailed());
      return;
    }
    std::vector<std::string> remote;
    // Media sections may repeat the same candidates, so each is passed on once.
    for (const auto& m : offer_.media)
      for (const auto& c : m.candidates)
        if (std::find(remote.begin(), remote.end(), c) == remote.end()) remote.push_back(c);
    std::string ufrag = offer_.iceUfrag, pwd = offer_.icePwd;
    if (!ice_->setRemote(ufrag, pwd, remote)) {
      finish(negotiationFailed());
      return;
    }
    LocalDescription local;
    local.iceUfrag = ice_->ufrag();
    local.icePwd = ice_->pwd();
    auto identity = DtlsIdentity::shared();
    if (!identity) {
      finish(negotiationFailed());
      return;
    }
    local.fingerprint = identity.value()->fingerprint();
    local.candidates = ice_->localCandidates();
    local.cname = cname_;
    for (std::size_t i = 0; i < out_.size(); ++i) local.ssrcs[i] = out_[i].ssrc;
    // At most 48 bits and never zero, so it also fits a signed 64-bit number.
    local.sessionId = (static_cast<std::uint64_t>(randomWord()) << 16 | 1) & 0x7FFFFFFFFFFFFFFFULL;
    std::string answer = writeAnswer(offer_, plan_, local);
    std::weak_ptr<Peer> weak = weak_from_this();
    // Starts the quiet period now. Left at the clock's epoch, the first checkLiveness() could see
    // a huge silence and fail the connection.
    lastReceived_ = Clock::now();
    // The reports double as the keep-alive: something reaches the participant at least every
    // keepAlive even while no track carries media (consent checks aside, RFC 7675).
    timers_.push_back(loop_.every(std::min<milliseconds>(kReportInterval, config_.keepAlive), [weak] {
      auto self = weak.lock();
      return self && self->sendReports();
    }));
    timers_.push_back(loop_.every(kTwccInterval, [weak] {
      auto self = weak.lock();
      return self && self->sendTwcc();
    }));
    timers_.push_back(loop_.every(kLivenessInterval, [weak] {
      auto self = weak.lock();
      return self && self->checkLiveness();
    }));
    timers_.push_back(loop_.every(kDtlsTick, [weak] {
      auto self = weak.lock();
      return self && self->dtlsTick();
    }));
    // Before finish(), so that the Connecting event comes ahead of the answer.
    setState(PeerState::Connecting);
    finish(std::move(answer));
  }

  // The single exit of an accepted negotiation, for success and failure alike. Setting answered_
  // makes a late lookup, timer or gathering event harmless to the result.
  void finish(wl::Result<std::string> result) {
    answered_ = true;
    loop_.cancel(gatherTimer_);
    gatherTimer_ = 0;
    // Moved out before the call, so `done` runs at most once and may itself close the peer.
    auto done = std::move(done_);
    done_ = nullptr;
    if (!result) state_.store(PeerState::Failed);  // the room hears of it through `done`
    if (done && !closed_) done(std::move(result));
  }

  // ---- receiving

  void received(std::span<std::uint8_t> packet) {
    if (closed_) return;
    auto now = Clock::now();
    // Any packet counts as a sign of life whatever its class, so a participant who sends no media
    // stays connected through its RTCP.
    lastReceived_ = now;
    switch (classify(packet)) {
      case PacketClass::Dtls:
        receivedDtls(packet);
        break;
      case PacketClass::Rtp:
        receivedRtp(packet, now);
        break;
      case PacketClass::Rtcp:
        receivedRtcp(packet, now);
        break;
      default:
        break;
    }
  }

  void receivedDtls(std::span<const std::uint8_t> packet) {
    if (!dtls_) return;
    bool before = dtls_->connected();
    dtls_->receive(packet);
    // Only the packet that completes the handshake gets here, so the SRTP session is created once.
    if (!before && dtls_->connected()) {
      const SrtpKeys& keys = *dtls_->keys();
      auto srtp = SrtpSession::create(keys.profile, keys.send, keys.receive);
      if (!srtp) {
        setState(PeerState::Failed);
        return;
      }
      {
        std::lock_guard lock(sendMutex_);
        srtp_ = std::move(*srtp);
      }
      // Set after srtp_ is in place, so a thread that sees the flag finds the session and the
      // negotiated tracks.
      srtpReady_.store(true, std::memory_order_release);
      setState(PeerState::Connected);
      // The first report goes out at once instead of waiting for the timer.
      sendReports();
    } else if (dtls_->failure()) {
      setState(PeerState::Failed);
    }
  }

  void receivedRtp(std::span<std::uint8_t> packet, Clock::time_point now) {
    if (!srtpReady_.load(std::memory_order_acquire)) return;
    // No lock: srtp_ changes only on this thread, and receiving is independent of the sending
    // direction. Decryption is in place and returns the shorter length, so from here on only the
    // first n bytes count.
    std::size_t n = srtp_->unprotectRtp(packet.data(), packet.size());
    if (n == 0) return;
    MutableBytes rtp = packet.first(n);
    auto header = parseRtp(rtp);
    if (!header) return;
    const InTrack* track = incomingTrack(rtp, *header);
    if (!track) return;
    if (twccExtension_) {
      if (auto seq = transportSequence(rtp, *header, twccExtension_)) {
        twcc_.record(*seq, std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
        // Feedback names a single media SSRC, the latest video stream's; it stays 0 until a video
        // packet carries the extension.
        if (track->kind == MediaKind::Video) twccMediaSsrc_ = header->ssrc;
      }
    }
    receptionOf(*track).update(header->sequence, header->timestamp, now);
    // The callback gets a view into the receive buffer, not a copy.
    if (events_.onRtp) events_.onRtp(*track, rtp);
  }

  // The participant's stream an RTP packet belongs to: by its SSRC as the offer announced it,
  // else by its mid header extension (RFC 8843 §9.2), else, for video, by payload type.
  const InTrack* incomingTrack(Bytes rtp, const RtpHeader& header) {
    // The pointer returned goes into incoming_, so it holds only until a new stream is added.
    for (const auto& t : incoming_)
      if (t.ssrc == header.ssrc) return &t;
    int section = -1;
    if (midExtension_) {
      if (auto mid = findExtension(rtp, header, midExtension_)) {
        section = plan_.sectionOfMid(std::string_view(reinterpret_cast<const char*>(mid->data()), mid->size()));
      }
    }
    // Only section 0 is matched by payload type, and not when the offer announced this SSRC for
    // some section.
    if (section < 0 && plan_.sections[0].accepted && header.payloadType == plan_.sections[0].payloadType &&
        plan_.sectionOfSsrc(header.ssrc) < 0) {
      section = 0;
    }
    if (section < 0 || section >= static_cast<int>(plan_.sections.size())) return nullptr;
    const SectionPlan& p = plan_.sections[static_cast<std::size_t>(section)];
    bool receives = p.direction == Direction::SendRecv || p.direction == Direction::RecvOnly;
    if (!receives || header.payloadType != p.payloadType) return nullptr;
    if (incoming_.size() >= 16) return nullptr;  // a participant sends at most three streams
    // From now on the SSRC alone finds this stream, even in packets without the mid extension.
    incoming_.push_back(InTrack{p.mid, p.kind, p.codec, header.ssrc});
    receptionOf(incoming_.back());
    return &incoming_.back();
  }

  // Finds the stream's statistics or starts them. The reference holds only until the next entry is
  // added, as the vector may move.
  Reception& receptionOf(const InTrack& t) {
    for (auto& r : reception_)
      if (r.ssrc == t.ssrc) return r;
    Reception r;
    r.ssrc = t.ssrc;
    r.clockRate = clockRateOf(t.kind);
    reception_.push_back(r);
    return reception_.back();
  }

  // Feedback about a track the participant does not receive finds no match and is ignored.
  std::optional<OutTrack> outTrackOf(std::uint32_t ssrc) const {
    for (std::size_t i = 0; i < out_.size(); ++i)
      if (out_[i].ssrc == ssrc && out_[i].active) return static_cast<OutTrack>(i);
    return std::nullopt;
  }

  void receivedRtcp(std::span<std::uint8_t> packet, Clock::time_point now) {
    if (!srtpReady_.load(std::memory_order_acquire)) return;
    std::size_t n = srtp_->unprotectRtcp(packet.data(), packet.size());
    if (n == 0) return;
    RtcpReader reader(packet.first(n));
    RtcpPacket p;
    // Requests are gathered over the whole compound, so a PLI and a FIR for the same track raise
    // one event.
    std::array<bool, kOutTracks> keyframe{};
    while (reader.next(p)) {
      if (isNack(p)) {
        auto fb = parseFeedback(p);
        // Only the screen track is kept in history_, so there is nothing to resend for the others.
        if (fb && outTrackOf(fb->mediaSsrc) == OutTrack::Screen) {
          forEachNacked(fb->fci, [&](std::uint16_t seq) { resend(seq, now); });
        }
      } else if (isPli(p)) {
        auto fb = parseFeedback(p);
        if (!fb) continue;
        if (auto t = outTrackOf(fb->mediaSsrc)) keyframe[static_cast<std::size_t>(*t)] = true;
      } else if (isFir(p)) {
        auto fb = parseFeedback(p);
        if (!fb) continue;
        forEachFirEntry(fb->fci, [&](std::uint32_t ssrc, std::uint8_t) {
          if (auto t = outTrackOf(ssrc)) keyframe[static_cast<std::size_t>(*t)] = true;
        });
      } else if (p.type == rtcp::kSenderReport) {
        if (auto sr = parseSenderReport(p)) {
          for (auto& r : reception_) {
            if (r.ssrc == sr->ssrc) {
              r.lastSenderReport = compactNtp(sr->info.ntpTime);
              r.lastSenderReportAt = now;
            }
          }
        }
      }
    }
    for (std::size_t i = 0; i < keyframe.size(); ++i) {
      // closed_ is tested for each track because the callback before may have closed the peer.
      if (keyframe[i] && events_.onKeyframeRequest && !closed_) events_.onKeyframeRequest(static_cast<OutTrack>(i));
    }
  }

  // Answers one NACKed sequence number, at once and past the batch queue. The packet is copied
  // first: protection works in place and would overwrite the plain copy in history_, which a
  // further NACK may need.
  void resend(std::uint16_t sequence, Clock::time_point now) {
    std::array<std::uint8_t, kMaxPacket + kSrtpMaxOverhead> buffer;
    std::lock_guard lock(sendMutex_);
    Bytes kept = history_.resend(sequence, now);
    if (kept.empty() || kept.size() > kMaxPacket) return;
    std::memcpy(buffer.data(), kept.data(), kept.size());
    protectAndSend(buffer.data(), kept.size());
  }

  // ---- sending (sendMutex_ held unless said otherwise)

  void flushLocked() {
    if (queued_ == 0) return;
    std::array<std::span<const std::uint8_t>, kSendBatch> datagrams;
    for (std::size_t i = 0; i < queued_; ++i) datagrams[i] = {queue_[i].bytes.data(), queue_[i].size};
    if (ice_) ice_->sendBatch(std::span(datagrams.data(), queued_));
    queued_ = 0;
  }

  void protectAndSend(std::uint8_t* packet, std::size_t length) {
    if (!srtp_ || !ice_) return;
    std::size_t n = srtp_->protectRtp(packet, length);
    if (n) ice_->send({packet, n});
  }

  // Not under sendMutex_.
  void sendRtcp(Bytes compound) {
    if (!srtpReady_.load(std::memory_order_acquire) || compound.size() > kMaxPacket) return;
    std::array<std::uint8_t, kMaxPacket + kSrtpMaxOverhead> buffer;
    std::memcpy(buffer.data(), compound.data(), compound.size());
    std::lock_guard lock(sendMutex_);
    if (!srtp_ || !ice_) return;
    std::size_t n = srtp_->protectRtcp(buffer.data(), compound.size());
    if (n) ice_->send({buffer.data(), n});
  }

  // DTLS records go out as they are, before SRTP exists (loop thread).
  void sendRaw(std::span<const std::uint8_t> datagram) {
    // Read without the lock, which is fine on the loop thread, the only one that changes ice_.
    if (ice_) ice_->send(datagram);
  }

  // Simulates loss with a 32-bit xorshift. The state divided by 2^32 lies between 0 and 1: with a
  // share of 0.1, about one packet in ten falls below it and is dropped.
  bool dropNext() {
    if (options_.dropScreenShare <= 0) return false;
    dropState_ ^= dropState_ << 13;
    dropState_ ^= dropState_ >> 17;
    dropState_ ^= dropState_ << 5;
    return static_cast<double>(dropState_) / 4294967296.0 < options_.dropScreenShare;
  }

  // ---- timers (loop thread; each answers whether to keep running)

  bool sendReports() {
    if (closed_) return false;
    if (!srtpReady_.load(std::memory_order_acquire)) return true;
    auto now = Clock::now();
    std::array<ReportBlock, 16> blocks;
    std::size_t count = 0;
    for (auto& r : reception_)
      if (r.started && count < blocks.size()) blocks[count++] = r.block(now);
    std::array<std::uint8_t, kMaxPacket> buffer;
    RtcpWriter w(buffer);
    // One time for all tracks, so the participant can line their clocks up with each other.
    const std::uint64_t ntp = ntpNow();
    bool first = true;
    std::uint32_t reporter = out_[0].ssrc;
    {
      std::lock_guard lock(sendMutex_);
      for (const auto& s : out_) {
        if (!s.active || s.packets == 0) continue;
        SenderInfo info;
        info.ntpTime = ntp;
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - s.lastSend).count();
        // Moves the last timestamp on to the present: 20 ms after the last send at 48000 Hz adds
        // 960. If a send slipped in after `now` was taken, elapsed is slightly negative and the
        // unsigned addition steps back by as much.
        info.rtpTimestamp = s.lastTimestamp + static_cast<std::uint32_t>(elapsed * s.clockRate / 1000000);
        info.packetCount = s.packets;
        info.octetCount = s.octets;
        if (first) reporter = s.ssrc;
        w.senderReport(s.ssrc, info, first ? std::span<const ReportBlock>(blocks.data(), count)
                                           : std::span<const ReportBlock>());
        first = false;
      }
    }
    if (first) w.receiverReport(reporter, std::span<const ReportBlock>(blocks.data(), count));
    w.sdesCname(reporter, cname_);
    sendRtcp(w.bytes());
    return true;
  }

  // Writes at most one message per tick; what does not fit stays in the recorder for the next.
  bool sendTwcc() {
    if (closed_) return false;
    if (!twcc_.pending() || !srtpReady_.load(std::memory_order_acquire)) return true;
    std::array<std::uint8_t, kMaxPacket> buffer;
    RtcpWriter w(buffer);
    if (twcc_.write(w, out_[0].ssrc, twccMediaSsrc_)) sendRtcp(w.bytes());
    return true;
  }

  // Moves at most one state per tick. With thresholds of 5 s and 15 s, a silent connection is
  // Disconnected at 5 s and Failed at 15 s, while a packet in between brings it back to Connected.
  // Failed is final here and ends the timer.
  bool checkLiveness() {
    if (closed_) return false;
    PeerState s = state_.load();
    auto quiet = Clock::now() - lastReceived_;
    if (s == PeerState::Connected && quiet >= config_.disconnectedAfter) {
      setState(PeerState::Disconnected);
    } else if (s == PeerState::Disconnected && quiet >= config_.failedAfter) {
      setState(PeerState::Failed);
    } else if (s == PeerState::Disconnected && quiet < config_.disconnectedAfter) {
      setState(PeerState::Connected);
    } else if (s == PeerState::Connecting && quiet >= config_.failedAfter) {
      setState(PeerState::Failed);  // never connected
    }
    return state_.load() != PeerState::Failed;
  }

  // DTLS runs over datagrams that may be lost, so the handshake needs its timer served until it
  // completes or fails; then this timer ends.
  bool dtlsTick() {
    if (closed_ || !dtls_ || dtls_->connected() || dtls_->failure()) return false;
    if (auto t = dtls_->timeout(); t && t->count() <= 0) {
      dtls_->onTimeout();
      if (dtls_->failure()) {
        setState(PeerState::Failed);
        return false;
      }
    }
    return true;
  }

  // Raises onState only on a real change, and not at all after close().
  void setState(PeerState s) {
    if (closed_) return;
    PeerState before = state_.exchange(s);
    if (before == s) return;
    if (events_.onState) events_.onState(s);
  }

  // Runs once, on the loop thread. The timers go first so that none fires on a half-dismantled
  // peer.
  void teardown() {
    loop_.cancel(gatherTimer_);
    for (unsigned id : timers_) loop_.cancel(id);
    timers_.clear();
    srtpReady_.store(false, std::memory_order_release);
    std::unique_ptr<IceTransport> ice;
    {
      std::lock_guard lock(sendMutex_);
      // Taken out under the lock and closed after its release, so nothing that close() does runs
      // with sendMutex_ held.
      ice = std::move(ice_);
      srtp_.reset();
      // Drops packets still waiting; a flush already scheduled then finds an empty queue.
      queued_ = 0;
    }
    if (ice) ice->close();
    dtls_.reset();
    // Frees whatever the callbacks captured, even if a lookup thread keeps the peer itself alive
    // for longer.
    events_ = {};
    done_ = nullptr;
  }

  MediaLoop& loop_ = MediaLoop::shared();
  const WebRtcOptions options_;
  const PeerConfig config_;
  PeerEvents events_;
  std::vector<IceServerAddress> servers_;

  std::atomic<bool> closed_{false};
  std::atomic<PeerState> state_{PeerState::New};
  std::atomic<bool> srtpReady_{false};

  // Loop thread.
  SdpOffer offer_;
  AnswerPlan plan_;
  // Set only while an accepted offer waits for its answer.
  std::function<void(wl::Result<std::string>)> done_;
  bool answered_ = false;
  bool iceStarted_ = false;
  unsigned gatherTimer_ = 0;
  std::vector<unsigned> timers_;
  std::unique_ptr<DtlsSession> dtls_;
  // The streams announced in the offer, followed by those learned from their packets.
  std::vector<InTrack> incoming_;
  std::vector<Reception> reception_;
  // Zero means the extension was not negotiated; the same holds for twccExtension_.
  std::uint8_t midExtension_ = 0;
  std::uint8_t twccExtension_ = 0;
  TwccRecorder twcc_;
  std::uint32_t twccMediaSsrc_ = 0;
  Clock::time_point lastReceived_{};
  std::string cname_;

  // Under sendMutex_ (the ICE and SRTP pointers are also changed only under it).
  std::mutex sendMutex_;
  std::unique_ptr<IceTransport> ice_;
  std::unique_ptr<SrtpSession> srtp_;
  // Indexed by OutTrack and, equally, by section of the answer.
  std::array<Sending, kOutTracks> out_{};
  PacketHistory history_;
  std::uint32_t dropState_ = 1;
  // Protected media waiting for the batch send.
  struct Queued {
    std::array<std::uint8_t, kMaxPacket + kSrtpMaxOverhead> bytes;
    std::size_t size = 0;
  };
  // Allocated once at full size, so queueing a packet allocates nothing.
  std::vector<Queued> queue_ = std::vector<Queued>(kSendBatch);
  std::size_t queued_ = 0;
  bool flushPending_ = false;
};

// Loop thread only.
void PendingFlushes::run() {
  {
    std::lock_guard lock(mu_);
    // Reset before the peers are flushed, so media queued from now on schedules a new run.
    armed_ = false;
    running_.swap(peers_);
  }
  // Done without mu_: send() takes mu_ while holding sendMutex_, and flush() takes sendMutex_, so
  // holding mu_ here could deadlock. Peers destroyed in the meantime are skipped.
  for (auto& weak : running_)
    if (auto peer = weak.lock()) peer->flush();
  running_.clear();
}

// The owner's handle. Destroying it closes the peer, though the Peer object may live on until
// posted tasks or a name lookup let go of it.
class Connection final : public PeerConnection {
 public:
  explicit Connection(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}
  ~Connection() override { peer_->close(); }
  void answer(std::string offerSdp, std::function<void(wl::Result<std::string>)> done) override {
    peer_->answer(std::move(offerSdp), std::move(done));
  }
  void send(OutTrack track, std::span<const std::uint8_t> rtp) override { peer_->send(track, rtp); }
  void requestKeyframe(std::uint32_t mediaSsrc) override { peer_->requestKeyframe(mediaSsrc); }
  PeerState state() const override { return peer_->state(); }
  void close() override { peer_->close(); }

 private:
  std::shared_ptr<Peer> peer_;
};

// Splits at commas, trims spaces and drops empty items: "a, ,b " gives "a" and "b". The last item
// has no comma, so the text's end stands in for one and the next position ends the loop.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(at, comma - at);
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (!item.empty()) out.push_back(item);
    at = comma + 1;
  }
  return out;
}

}  // namespace

WebRtcOptions WebRtcOptions::fromEnvironment() {
  WebRtcOptions options;
  if (const char* addresses = std::getenv("WAYLOFT_MEDIA_LOCAL_ADDRESSES")) options.localAddresses = split(addresses);
  if (const char* drop = std::getenv("WAYLOFT_MEDIA_TEST_DROP")) {
    char* end = nullptr;
    double share = std::strtod(drop, &end);
    // Text that does not start with a number, or a share outside 0 to 0.5, leaves the default in
    // place.
    if (end != drop && share > 0 && share <= 0.5) options.dropScreenShare = share;
  }
  return options;
}

WebRtcPeerFactory::WebRtcPeerFactory(WebRtcOptions options) : options_(std::move(options)) {
  if (options_.localAddresses.empty()) options_.localAddresses = loopbackOnlyAddresses();
}

// Checks what can fail early, so a bad server entry or a missing DTLS identity is reported here
// and not during the answer. One entry that does not parse refuses the whole connection.
wl::Result<std::unique_ptr<PeerConnection>> WebRtcPeerFactory::create(const PeerConfig& config, PeerEvents events) {
  std::vector<IceServerAddress> servers;
  for (const auto& server : config.iceServers) {
    auto parsed = parseIceServer(server);
    if (!parsed) return wl::Error("Media setup failed. Check relay settings.", 500);
    servers.push_back(std::move(*parsed));
  }
  if (!DtlsIdentity::shared()) return wl::Error("Media setup failed", 500);
  // The peer must be owned by a shared_ptr, because answer() and close() call shared_from_this().
  // Nothing runs on the loop until answer() is called.
  auto peer = std::make_shared<Peer>(options_, config, std::move(events), std::move(servers));
  return std::unique_ptr<PeerConnection>(new Connection(std::move(peer)));
}

}  // namespace wl::sessions::media
