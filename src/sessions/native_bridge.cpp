// The native presenter bridge: the registry of natively attached rooms, the front end over the C
// boundary, and the room's handling of each native call. Native calls arrive on the front end's
// threads (main queue, capture queues, the encoder's output thread); each takes the registry's
// mutex for the lookup only, then the room lock.
#include "sessions/native_bridge.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <opus.h>

#include "core/random.hpp"
#include "native/front_end.hpp"
#include "sessions/media/h264_packetizer.hpp"
#include "sessions/screen_room.hpp"

namespace wl::sessions {

namespace {

// Native video as the packetiser stamps it: the room's H.264 payload type, a fixed SSRC (the
// transport writes each receiver's own), and one source identity for the forwarder.
constexpr std::uint8_t kNativePayloadType = 96;
constexpr std::uint32_t kNativeSSRC = 1;
constexpr const char* kNativeSource = "native-host";
constexpr const char* kNativeAudioSource = "native-host-audio";
constexpr std::uint8_t kOpusPayloadType = 111;  // the transport writes each receiver's own
constexpr std::uint32_t kNativeAudioSSRC = 2;
constexpr int kOpusFrame = 960;  // 20 ms at 48 kHz (RFC 7587 §4.2: the usual packet duration)

class BoundaryFrontEnd final : public NativeFrontEnd {
 public:
  Status openPresenter(const std::string& room, const std::string& hostURL) override {
    return native::openNativePresenter(room, hostURL);
  }
  void closePresenter(const std::string& room) override { native::closeNativePresenter(room); }
  void stopCapture(const std::string& room) override { native::stopNativeCapture(room); }
  void requestKeyframe(const std::string& room) override { native::requestNativeKeyframe(room); }
  void notifyJoin(const std::string& room, const std::string& member, const std::string& name,
                  const std::string& title) override {
    native::notifyNativeJoin(room, member, name, title);
  }
  void notifyHands(const std::string& room, const std::string& label) override {
    native::notifyNativeHands(room, label);
  }
};

std::mutex registryMutex;
std::unordered_map<std::string, std::weak_ptr<ScreenRoom>>& registry() {
  static auto* rooms = new std::unordered_map<std::string, std::weak_ptr<ScreenRoom>>();
  return *rooms;
}

}  // namespace

std::shared_ptr<NativeFrontEnd> boundaryFrontEnd() {
  static auto frontEnd = std::make_shared<BoundaryFrontEnd>();
  return frontEnd;
}

void registerNativeRoom(const std::string& token, const std::shared_ptr<ScreenRoom>& room) {
  std::lock_guard lock(registryMutex);
  registry()[token] = room;
}

void unregisterNativeRoom(const std::string& token, const ScreenRoom* room) {
  std::lock_guard lock(registryMutex);
  auto& rooms = registry();
  auto it = rooms.find(token);
  if (it == rooms.end()) return;
  auto current = it->second.lock();
  if (!current || current.get() == room) rooms.erase(it);
}

std::shared_ptr<ScreenRoom> nativeRoom(const std::string& token) {
  std::lock_guard lock(registryMutex);
  auto& rooms = registry();
  auto it = rooms.find(token);
  return it == rooms.end() ? nullptr : it->second.lock();
}

bool nativeAllowed(const std::string& token) {
  auto room = nativeRoom(token);
  return room && room->nativeAllowed();
}

void nativeStatus(const std::string& token, bool active, const std::string& message) {
  if (auto room = nativeRoom(token)) room->nativeStatus(active, message);
}

void nativeVideo(const std::string& token, std::span<const std::uint8_t> accessUnit, std::uint32_t samples) {
  if (auto room = nativeRoom(token)) room->nativeVideo(accessUnit, samples);
}

void nativeAudio(const std::string& token, std::span<const std::uint8_t> chunk) {
  if (auto room = nativeRoom(token)) room->nativeAudio(chunk);
}

int nativeDecide(const std::string& token, const std::string& member, bool allow) {
  auto room = nativeRoom(token);
  return room ? room->nativeDecide(member, allow) : 0;
}

// ---- the room's side ----

// A host page without WebRTC of its own (WebKitGTK may be built without it) cannot send the
// system audio on: while the host has no media connection, the room encodes it to Opus itself and
// sends it as the source audio, 20 ms a packet (RFC 7587). A host page that connects sends it
// from then on, and the room stops, so guests never get it twice.
struct NativeOpus {
  OpusEncoder* encoder = nullptr;
  std::vector<float> pending;  // interleaved stereo samples short of a whole frame
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
};

void NativeOpusDeleter::operator()(NativeOpus* o) const {
  if (o != nullptr && o->encoder != nullptr) opus_encoder_destroy(o->encoder);
  delete o;
}

Status ScreenRoom::attachNative() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail("Restart this session first", 400);
  }
  registerNativeRoom(hostToken_, shared_from_this());
  if (auto s = frontEnd_->openPresenter(hostToken_, hostURL()); !s) {
    unregisterNativeRoom(hostToken_, this);
    return s;
  }
  std::vector<std::pair<std::string, std::string>> waiting;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      // The room closed while the view opened: its close found nothing registered yet to detach.
      unregisterNativeRoom(hostToken_, this);
      frontEnd_->closePresenter(hostToken_);
      return fail("Restart this session first", 400);
    }
    nativeAttached_ = true;
    updateNativeHandsLocked();
    for (const auto& m : members_)
      if (m.status == member::kPending) waiting.emplace_back(m.id, m.name);
  }
  // Requests made before the view opened are reported now, so none is missed.
  for (const auto& [id, name] : waiting) frontEnd_->notifyJoin(hostToken_, id, name, title_);
  return {};
}

void ScreenRoom::detachNative() {
  bool attached = false;
  {
    std::lock_guard lock(mu_);
    attached = nativeAttached_;
  }
  unregisterNativeRoom(hostToken_, this);
  if (attached) frontEnd_->closePresenter(hostToken_);
}

bool ScreenRoom::nativeAllowed() const {
  std::lock_guard lock(mu_);
  return !closed_ && nativeAttached_ && presenter_ == kHostID;
}

void ScreenRoom::nativeStatus(bool active, const std::string& message) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  nativeActive_ = active;
  nativeError_ = message;
  if (ScreenMember* host = findLocked(kHostID)) {
    host->presenting = active;
    host->paused = false;
  }
  if (!active) {
    nativeAudio_.clear();
    if (nativeOpus_) nativeOpus_->pending.clear();
  }
}

bool ScreenRoom::nativeFeedsLocked(bool video) {
  const ScreenMember* host = findLocked(kHostID);
  if (closed_ || !nativeActive_ || presenter_ != kHostID || host == nullptr || host->paused) return false;
  return !video || host->presenting;
}

void ScreenRoom::nativeVideo(std::span<const std::uint8_t> accessUnit, std::uint32_t samples) {
  std::lock_guard lock(mu_);
  if (!nativeFeedsLocked(true)) return;
  if (!nativePacketizer_) {
    // Its own numbering starts anywhere (RFC 3550 §5.1); the forwarder renumbers every packet.
    std::uint8_t r[6] = {};
    (void)randomBytes(r);  // zeros serve as well
    auto sequence = static_cast<std::uint16_t>(r[0] << 8 | r[1]);
    auto timestamp = std::uint32_t(r[2]) << 24 | std::uint32_t(r[3]) << 16 | std::uint32_t(r[4]) << 8 | r[5];
    nativePacketizer_ = std::make_unique<media::H264Packetizer>(kNativePayloadType, kNativeSSRC, sequence, timestamp,
                                                                media::H264Packetizer::kDefaultMaxPacket);
  }
  auto& screen = forwarderLocked(OutTrack::Screen);
  for (auto packet : nativePacketizer_->packetize(accessUnit, samples)) screen.write(kNativeSource, packet);
}

void ScreenRoom::encodeNativeAudioLocked(std::span<const std::uint8_t> chunk) {
  if (chunk.size() < 2 * sizeof(float)) return;  // not one whole frame
  if (!nativeOpus_) {
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (encoder == nullptr || error != OPUS_OK) return;
    nativeOpus_.reset(new NativeOpus{encoder, {}, 0, 0});
  }
  NativeOpus& o = *nativeOpus_;
  // Whole frames of two little-endian floats only (the byte order of every host we build for), so
  // the channels never slip. Encoding 20 ms takes about 0.2 ms (1 % of a core), under the room
  // lock like the video's packetising.
  std::size_t samples = chunk.size() / (2 * sizeof(float)) * 2;
  std::size_t at = o.pending.size();
  o.pending.resize(at + samples);
  std::memcpy(o.pending.data() + at, chunk.data(), samples * sizeof(float));
  std::size_t used = 0;
  auto& out = forwarderLocked(OutTrack::SourceAudio);
  while (o.pending.size() - used >= 2 * kOpusFrame) {
    std::uint8_t packet[12 + 1500];
    opus_int32 n = opus_encode_float(o.encoder, o.pending.data() + used, kOpusFrame, packet + 12, 1500);
    used += 2 * kOpusFrame;
    if (n <= 0) continue;
    packet[0] = 0x80;  // RTP version 2 (RFC 3550 §5.1)
    packet[1] = kOpusPayloadType;
    packet[2] = static_cast<std::uint8_t>(o.sequence >> 8);
    packet[3] = static_cast<std::uint8_t>(o.sequence);
    for (int i = 0; i < 4; ++i) {
      packet[4 + i] = static_cast<std::uint8_t>(o.timestamp >> (24 - 8 * i));
      packet[8 + i] = static_cast<std::uint8_t>(kNativeAudioSSRC >> (24 - 8 * i));
    }
    ++o.sequence;
    o.timestamp += kOpusFrame;
    out.write(kNativeAudioSource, std::span<std::uint8_t>(packet, 12 + static_cast<std::size_t>(n)));
  }
  o.pending.erase(o.pending.begin(), o.pending.begin() + static_cast<std::ptrdiff_t>(used));
}

void ScreenRoom::nativeAudio(std::span<const std::uint8_t> chunk) {
  std::lock_guard lock(mu_);
  if (!nativeFeedsLocked(false)) return;
  if (const ScreenMember* host = findLocked(kHostID); host != nullptr && host->pc == nullptr)
    encodeNativeAudioLocked(chunk);
  // The capture side never waits: a full queue loses its oldest chunk, which the host page would
  // play too late anyway.
  if (nativeAudio_.size() >= kNativeAudioQueue) nativeAudio_.pop_front();
  if (nativeAudio_.size() >= kNativeAudioQueue) return;
  nativeAudio_.emplace_back(chunk.begin(), chunk.end());
  wakeAudioWaitersLocked();
}

int ScreenRoom::nativeDecide(const std::string& memberID, bool allow) {
  MediaCloser closer(*this);
  std::lock_guard lock(mu_);
  if (closed_ || !nativeAttached_) return 0;
  ScreenMember* m = findLocked(memberID);
  if (m == nullptr || m->status != member::kPending) return 0;
  if (!allow) {
    disconnectLocked(*m, member::kRemoved);
    return 1;
  }
  int slot = freeSlotLocked();
  if (slot == 0) return -1;
  m->status = member::kApproved;
  m->slot = slot;
  m->seen = now();
  updateNativeHandsLocked();
  return 1;
}

void ScreenRoom::updateNativeHandsLocked() {
  if (!nativeAttached_ || closed_) return;
  std::vector<std::string> names;
  for (const auto& m : members_)
    if (m.status == member::kApproved && m.id != kHostID && m.hand) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  std::string label;
  if (names.size() == 1) label = names.front() + " raised a hand";
  else if (names.size() > 1) label = std::to_string(names.size()) + " people raised their hands";
  frontEnd_->notifyHands(hostToken_, label);
}

ScreenRoom::AudioTake ScreenRoom::takeNativeAudio(const std::string& memberID, bool first,
                                                   std::function<void()> waker) {
  std::lock_guard lock(mu_);
  if (first && (closed_ || memberID != kHostID || !nativeAttached_)) return {AudioTake::Forbidden, {}};
  if (closed_) return {AudioTake::Closed, {}};
  if (!nativeAudio_.empty()) {
    AudioTake t{AudioTake::Chunk, std::move(nativeAudio_.front())};
    nativeAudio_.pop_front();
    return t;
  }
  audioWaiters_.push_back(std::move(waker));
  return {AudioTake::Wait, {}};
}

std::size_t ScreenRoom::nativeAudioWaiters() const {
  std::lock_guard lock(mu_);
  return audioWaiters_.size();
}

void ScreenRoom::wakeAudioWaitersLocked() {
  for (auto& w : audioWaiters_) w();
  audioWaiters_.clear();
}

}  // namespace wl::sessions
