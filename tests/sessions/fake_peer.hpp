// A transport that needs no network: each connection records what the room sends and asks, and
// the test plays the participant (packets in, feedback, state) and decides how offers are answered.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "sessions/peer.hpp"

namespace wl::sessions {

// What one fake connection saw; it outlives the connection, which the room owns.
struct FakePeerRecord {
  PeerConfig config;
  PeerEvents events;
  std::string offer;
  std::atomic<bool> closed{false};
  std::atomic<PeerState> state{PeerState::New};

  std::mutex mu;
  std::function<void(Result<std::string>)> pendingAnswer;  // when answers are held
  std::vector<std::pair<OutTrack, std::vector<std::uint8_t>>> sent;
  std::vector<std::uint32_t> keyframeRequests;

  std::vector<std::vector<std::uint8_t>> sentOn(OutTrack t) {
    std::lock_guard lock(mu);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& [track, bytes] : sent)
      if (track == t) out.push_back(bytes);
    return out;
  }
  std::size_t plis() {
    std::lock_guard lock(mu);
    return keyframeRequests.size();
  }
  // Completes a held answer.
  void release(Result<std::string> answer) {
    std::function<void(Result<std::string>)> f;
    {
      std::lock_guard lock(mu);
      f = std::move(pendingAnswer);
    }
    if (f) f(std::move(answer));
  }
  // The participant sends one packet on a stream.
  void deliver(const InTrack& track, std::vector<std::uint8_t> rtp) {
    if (!closed) events.onRtp(track, rtp);
  }
};

// An RTP packet (RFC 3550): version 2, the given fields, `csrcs` CSRC entries, a one-byte-header
// extension block of `extensionWords` words when nonzero, then the payload.
inline std::vector<std::uint8_t> rtpPacket(std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc,
                                           std::vector<std::uint8_t> payload = {0xAB, 0xCD},
                                           int extensionWords = 0, int csrcs = 0, std::uint8_t pt = 96) {
  std::vector<std::uint8_t> p;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  p.push_back(static_cast<std::uint8_t>(0x80 | (extensionWords ? 0x10 : 0) | csrcs));
  p.push_back(pt);
  p.push_back(static_cast<std::uint8_t>(seq >> 8));
  p.push_back(static_cast<std::uint8_t>(seq));
  put32(ts);
  put32(ssrc);
  for (int i = 0; i < csrcs; ++i) put32(0xC0000000u + static_cast<std::uint32_t>(i));
  if (extensionWords) {
    p.insert(p.end(), {0xBE, 0xDE, 0, static_cast<std::uint8_t>(extensionWords)});
    for (int i = 0; i < extensionWords; ++i) put32(0x11223344);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}
inline std::uint16_t rtpSequence(const std::vector<std::uint8_t>& p) { return static_cast<std::uint16_t>(p[2] << 8 | p[3]); }
inline std::uint32_t rtpTimestamp(const std::vector<std::uint8_t>& p) {
  return std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7];
}

class FakePeer final : public PeerConnection {
 public:
  FakePeer(std::shared_ptr<FakePeerRecord> r, std::optional<Error> answerError, bool holdAnswers)
      : r_(std::move(r)), answerError_(std::move(answerError)), hold_(holdAnswers) {}

  void answer(std::string offerSdp, std::function<void(Result<std::string>)> done) override {
    r_->offer = std::move(offerSdp);
    if (hold_) {
      std::lock_guard lock(r_->mu);
      r_->pendingAnswer = std::move(done);
      return;
    }
    if (answerError_) return done(*answerError_);
    done(std::string("v=0\r\nanswer\r\n"));
  }
  void send(OutTrack track, std::span<const std::uint8_t> rtp) override {
    std::lock_guard lock(r_->mu);
    r_->sent.emplace_back(track, std::vector<std::uint8_t>(rtp.begin(), rtp.end()));
  }
  void requestKeyframe(std::uint32_t ssrc) override {
    std::lock_guard lock(r_->mu);
    r_->keyframeRequests.push_back(ssrc);
  }
  PeerState state() const override { return r_->state; }
  void close() override {
    r_->closed = true;
    r_->state = PeerState::Closed;
    std::lock_guard lock(r_->mu);
    r_->pendingAnswer = nullptr;  // no answer after close
  }

 private:
  std::shared_ptr<FakePeerRecord> r_;
  std::optional<Error> answerError_;
  bool hold_;
};

class FakePeerFactory final : public PeerFactory {
 public:
  std::optional<Error> createError;  // create() fails with this
  std::optional<Error> answerError;  // answer() fails with this
  bool holdAnswers = false;          // answers wait for FakePeerRecord::release

  Result<std::unique_ptr<PeerConnection>> create(const PeerConfig& config, PeerEvents events) override {
    std::lock_guard lock(mu_);
    if (createError) return *createError;
    auto r = std::make_shared<FakePeerRecord>();
    r->config = config;
    r->events = std::move(events);
    records_.push_back(r);
    return std::unique_ptr<PeerConnection>(new FakePeer(r, answerError, holdAnswers));
  }
  std::vector<std::shared_ptr<FakePeerRecord>> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::shared_ptr<FakePeerRecord> last() {
    std::lock_guard lock(mu_);
    return records_.empty() ? nullptr : records_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakePeerRecord>> records_;
};

}  // namespace wl::sessions
