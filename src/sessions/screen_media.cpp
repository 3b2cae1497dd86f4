// The room's media: answering a member's offer, forwarding the incoming tracks onto the room's ten
// outgoing tracks, and asking the presenter for keyframes. The transport (PeerFactory) does ICE,
// DTLS, SRTP and RTCP; its events arrive on its own threads. Per-packet decisions and writes run
// under the room lock and then a forwarder's lock; a connection is never closed under the room
// lock (MediaCloser, finishOffer).
#include <cinttypes>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "sessions/screen_room.hpp"

namespace wl::sessions {

namespace {

const char* stateName(PeerState s) {
  switch (s) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  return "new";
}

// Which of a participant's streams a track is; index into MediaLink::streams.
enum Stream { kVideo, kMic, kSourceAudio };

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

struct ScreenRoom::MediaLink {
  std::string memberID;
  int slot = -1;                 // the member's slot when it offered
  PeerConnection* pc = nullptr;  // set under the room lock once the connection exists
  // The source identity of each stream, rebuilt when its SSRC changes (room lock).
  struct Source {
    std::uint32_t ssrc = 0;
    std::string identity;
  };
  std::array<Source, 3> sources;
};

struct ScreenRoom::PendingOffer {
  std::string memberID;
  std::shared_ptr<PeerConnection> pc;
  std::function<void(Reply)> done;
  bool settled = false;  // room lock
};

std::function<void()> ScreenRoom::offer(const std::string& memberID, std::optional<std::string_view> rawBody,
                                        std::function<void(Reply)> done) {
  // 1. The body: a session description of type "offer" with the ten media sections of the page.
  std::string type, sdp;
  auto body = rawBody ? JsonBody::decode(*rawBody, kOfferBodyLimit) : std::nullopt;
  if (body) {
    type = body->text("type");
    sdp = body->text("sdp");
  }
  if (!body || !body->ok() || type != "offer" || sdp.size() > kOfferSdpLimit || count(sdp, "m=") != kOutTracks) {
    done(Reply::error(400, "Invalid media offer"));
    return [] {};
  }

  // 2. One offer per member at a time; the previous connection goes (closed outside the lock).
  auto pending = std::make_shared<PendingOffer>();
  pending->memberID = memberID;
  pending->done = std::move(done);
  auto link = std::make_shared<MediaLink>();
  link->memberID = memberID;
  std::shared_ptr<PeerConnection> previous;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    ScreenMember* m = findLocked(memberID);
    refused = closed_ || m == nullptr || m->status != member::kApproved || m->negotiating;
    if (!refused) {
      m->negotiating = true;
      previous = std::move(m->pc);
      m->pc.reset();
      m->videoSSRC = 0;
      m->hasMedia = false;
      m->connection.clear();
      link->slot = m->slot;
      offers_.push_back(pending);
    }
  }
  if (refused) {
    pending->done(Reply::error(409, "Session unavailable or connection in progress"));
    return [] {};
  }
  if (previous) previous->close();

  // 3, 4. A fresh connection with the room's ICE servers and timings.
  PeerConfig config;
  config.iceServers.push_back({stunURL_, "", ""});
  if (config_.relay) config.iceServers.push_back({config_.turnURL, config_.turnUsername, config_.turnPassword});
  std::weak_ptr<ScreenRoom> weak = weak_from_this();
  auto abandon = [weak, pending] {
    if (auto room = weak.lock()) room->finishOffer(pending, Reply{}, false, false);
  };
  PeerEvents events;
  // Packets are handled on the transport's thread: forwarding is a lock, a rewrite and the sends.
  events.onRtp = [weak, link](const InTrack& track, std::span<std::uint8_t> rtp) {
    if (auto room = weak.lock()) room->receiveRtp(*link, track, rtp);
  };
  // Feedback and state changes go to the room's executor: they call back into the transport.
  events.onKeyframeRequest = [weak](OutTrack) {
    if (auto room = weak.lock()) room->spawn([room] { room->keyframe(); });
  };
  events.onState = [weak, link](PeerState state) {
    if (auto room = weak.lock()) room->spawn([room, link, state] { room->connectionState(*link, state); });
  };
  auto created = peers_->create(config, std::move(events));
  if (!created) {
    const auto& e = created.error();
    finishOffer(pending, Reply::error(e.status ? e.status : 500, e.message), false);
    return abandon;
  }
  std::shared_ptr<PeerConnection> pc = std::move(*created);

  // 5. The new connection becomes the member's, unless the member or the room went meanwhile
  //    (a room's close or a disconnect has then settled the offer already).
  bool attached = false;
  {
    std::lock_guard lock(mu_);
    pending->pc = pc;
    ScreenMember* m = findLocked(memberID);
    attached = !closed_ && !pending->settled && m != nullptr && m->status == member::kApproved;
    if (attached) {
      m->pc = pc;
      m->hasMedia = true;
      m->connection = stateName(pc->state());
      link->pc = pc.get();
    }
  }
  if (!attached) {
    finishOffer(pending, Reply::error(410, "Session ended"), false);
    pc->close();  // finishOffer does not close it when the offer was settled already
    return abandon;
  }

  // 6-10. The transport applies the offer, answers and gathers (at most PeerConfig::gatherFor).
  pc->answer(std::move(sdp), [weak, pending, pc](Result<std::string> answer) {
    auto room = weak.lock();
    if (!room) return;
    if (!answer) {
      const auto& e = answer.error();
      return room->finishOffer(pending, Reply::error(e.status ? e.status : 400, e.message), false);
    }
    // 11. Still this member's connection, and the member still admitted?
    bool current = false;
    {
      std::lock_guard lock(room->mu_);
      ScreenMember* m = room->findLocked(pending->memberID);
      current = !room->closed_ && m != nullptr && m->status == member::kApproved && m->pc == pc;
    }
    if (!current) return room->finishOffer(pending, Reply::error(403, "Approval revoked"), false);
    // 12. The answer carries the gathered candidates: no trickle.
    nlohmann::ordered_json j{{"type", "answer"}, {"sdp", *answer}};
    room->finishOffer(pending, Reply{200, j.dump(), true}, true);
  });
  return abandon;
}

void ScreenRoom::finishOffer(const std::shared_ptr<PendingOffer>& offer, Reply reply, bool keep, bool answer) {
  std::function<void(Reply)> done;
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    if (offer->settled) return;
    offer->settled = true;
    std::erase(offers_, offer);
    done = std::move(offer->done);
    if (ScreenMember* m = findLocked(offer->memberID)) {
      m->negotiating = false;
      if (!keep && offer->pc && m->pc == offer->pc) {
        m->pc.reset();
        m->hasMedia = false;
        m->connection.clear();
        m->videoSSRC = 0;
      }
    }
    if (!keep) pc = offer->pc;
  }
  if (pc) pc->close();
  if (keep && every_) {
    // 13. Every connection asks for a keyframe every few seconds, until it or the room closes.
    std::weak_ptr<ScreenRoom> weak = weak_from_this();
    std::weak_ptr<PeerConnection> conn = offer->pc;
    every_(options_.timers.keyframeTick, [weak, conn] {
      auto room = weak.lock();
      auto pc = conn.lock();
      if (!room || !pc || room->closed() || pc->state() == PeerState::Closed) return false;
      room->keyframe();
      return true;
    });
  }
  if (done && answer) done(std::move(reply));
}

void ScreenRoom::settleOffersLocked(const std::string& memberID) {
  for (auto& o : offers_) {
    if (o->settled || (!memberID.empty() && o->memberID != memberID)) continue;
    o->settled = true;
    // A member dropped while its connection gathers has lost its approval; before the connection
    // exists, and when the room closes, the session has ended for it.
    Reply r = memberID.empty() || !o->pc ? Reply::error(410, "Session ended") : Reply::error(403, "Approval revoked");
    if (o->pc) detached_.push_back(o->pc);
    settles_.emplace_back(std::move(o->done), std::move(r));
  }
  std::erase_if(offers_, [](const auto& o) { return o->settled; });
}

void ScreenRoom::connectionState(MediaLink& link, PeerState state) {
  std::lock_guard lock(mu_);
  ScreenMember* m = findLocked(link.memberID);
  if (closed_ || m == nullptr || link.pc == nullptr || m->pc.get() != link.pc) return;
  m->connection = stateName(state);
}

void ScreenRoom::receiveRtp(MediaLink& link, const InTrack& track, std::span<std::uint8_t> rtp) {
  // 1, 2. Section "2" is the source audio; other codecs than the room's two are not forwarded.
  bool video = track.kind == MediaKind::Video;
  if (video ? track.codec != "video/H264" : track.codec != "audio/opus") return;
  Stream stream = video ? kVideo : track.mid == "2" ? kSourceAudio : kMic;

  std::lock_guard lock(mu_);
  ScreenMember* m = findLocked(link.memberID);
  if (closed_ || m == nullptr || m->status != member::kApproved || link.pc == nullptr || m->pc.get() != link.pc)
    return;
  // 3. The presenter's keyframe requests name this SSRC.
  if (video) m->videoSSRC = track.ssrc;
  // 5. Screen and source audio only from the presenter while presenting and not paused; the
  //    microphone unless muted.
  OutTrack out;
  if (stream == kMic) {
    if (m->muted || m->slot < 0 || link.slot < 0 || link.slot > kMaxSlot) return;
    out = micTrack(link.slot);
  } else {
    if (presenter_ != m->id || !m->presenting || m->paused) return;
    out = video ? OutTrack::Screen : OutTrack::SourceAudio;
  }
  // 4. Member, connection and SSRC: a new connection or stream is a new source.
  auto& source = link.sources[stream];
  if (source.identity.empty() || source.ssrc != track.ssrc) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s/%p/%" PRIu32, link.memberID.c_str(), static_cast<const void*>(link.pc),
                  track.ssrc);
    source.ssrc = track.ssrc;
    source.identity = buf;
  }
  forwarderLocked(out).write(source.identity, rtp);
}

void ScreenRoom::fanOutLocked(OutTrack track, std::span<const std::uint8_t> rtp) {
  for (const auto& m : members_)
    if (m.pc) m.pc->send(track, rtp);
}

void ScreenRoom::keyframe() {
  std::shared_ptr<PeerConnection> pc;
  std::uint32_t ssrc = 0;
  bool native = false;
  {
    std::lock_guard lock(mu_);
    auto t = now();
    if (closed_ || (lastKeyframe_ && t - *lastKeyframe_ < kKeyframeInterval)) return;
    lastKeyframe_ = t;
    native = nativeActive_ && presenter_ == kHostID;
    if (const ScreenMember* p = findLocked(presenter_); p != nullptr && !native) {
      pc = p->pc;
      ssrc = p->videoSSRC;
    }
  }
  if (native) frontEnd_->requestKeyframe(hostToken_);
  else if (pc && ssrc != 0) pc->requestKeyframe(ssrc);
}

}  // namespace wl::sessions
