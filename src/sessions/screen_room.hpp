// A session room: the origin server of one running screen session. It admits guests only with
// the host's approval, keeps members, chat and attachments in memory (attachment bytes in a
// private temporary folder) and applies the members' timers. The request logic here knows nothing
// of HTTP; the front door (screen_http.cpp) authenticates, streams bodies and calls it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "sessions/native_bridge.hpp"
#include "sessions/peer.hpp"
#include "sessions/screen_config.hpp"
#include "sessions/screen_forwarder.hpp"

namespace boost::asio {
class io_context;
}

namespace wl::sessions {

// The room's own Opus encoding of native audio (native_bridge.cpp).
struct NativeOpus;
struct NativeOpusDeleter {
  void operator()(NativeOpus* o) const;
};

namespace media {
class H264Packetizer;
}

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The product's timers; tests shorten them.
struct RoomTimers {
  milliseconds tick{5000};          // how often the timers are applied
  milliseconds pendingAge{120000};  // a pending guest that stops asking expires
  milliseconds approvedAge{30000};  // an admitted guest that stops polling expires
  milliseconds forgetAge{180000};   // a guest that is gone is forgotten
  milliseconds hostSilence{20000};  // a connected host page that goes silent ends the session
  milliseconds joinWindow{60000};   // the join rate is counted over this window
  milliseconds chatInterval{500};   // one chat message per member per interval
  milliseconds keyframeTick{3000};  // each media connection asks the presenter for a keyframe
};

// A presenter is asked for a keyframe at most this often, however many viewers ask.
inline constexpr milliseconds kKeyframeInterval{1000};
inline constexpr std::size_t kOfferBodyLimit = 65536;
inline constexpr std::size_t kOfferSdpLimit = 60000;

struct RoomOptions {
  RoomTimers timers;
  std::function<SteadyClock::time_point()> clock;  // empty: the steady clock
  std::string tempRoot;                            // empty: the system's temporary folder
  std::string stunURL;                             // empty: the STUN setting
  std::shared_ptr<NativeFrontEnd> native;          // empty: the front end over the C boundary
  std::shared_ptr<PeerFactory> peers;              // empty: the WebRTC transport
};

// One answer of the room's logic: a JSON body on success, an error sentence otherwise.
struct Reply {
  int status = 200;
  std::string body;
  bool json = true;

  static Reply error(int status, std::string_view message) { return {status, std::string(message) + "\n", false}; }
  static Reply ok() { return {200, "{}", true}; }
};

namespace member {
inline constexpr const char* kPending = "pending";
inline constexpr const char* kApproved = "approved";
inline constexpr const char* kRemoved = "removed";
inline constexpr const char* kLeft = "left";
inline constexpr const char* kExpired = "expired";
inline constexpr const char* kEnded = "ended";
}  // namespace member

inline constexpr const char* kHostID = "host";

struct ScreenMember {
  std::string connection;  // media connection state at the last snapshot; empty without one
  bool presenting = false;
  bool paused = false;
  std::string id;
  std::string name;
  std::string status;
  bool muted = true;
  bool hand = false;
  int slot = -1;

  std::string token;
  SteadyClock::time_point seen{};
  std::optional<SteadyClock::time_point> lastChat;
  bool hasMedia = false;  // a media connection is attached (set by the media layer)
  std::shared_ptr<PeerConnection> pc;  // the current media connection
  bool negotiating = false;            // an offer is being answered
  std::uint32_t videoSSRC = 0;         // of the screen this member sends; 0 when unknown
};

struct ScreenMessage {
  bool host = false;
  std::int64_t id = 0;
  std::string name;
  std::string text;
  SystemTime time{};
  std::string fileID;
  std::int64_t size = 0;
};

struct ScreenAttachment {
  std::string name;
  std::string path;
  std::int64_t size = 0;
};

inline constexpr std::size_t kMaxMessages = 200;
inline constexpr std::size_t kMaxChat = 2000;        // code points
inline constexpr std::size_t kMaxMemberName = 48;    // code points
inline constexpr std::size_t kMaxMembers = 40;       // of any status
inline constexpr std::size_t kMaxJoinsPerWindow = 20;
inline constexpr int kMaxSlot = 7;                   // guests' audio slots 1..7; the host has 0
inline constexpr std::int64_t kMaxFile = 20LL * 1048576;
inline constexpr std::size_t kMaxFiles = 32;
inline constexpr std::int64_t kMaxRoomFiles = 100LL * 1048576;
inline constexpr std::size_t kMaxFileName = 240;     // bytes
inline constexpr std::size_t kJoinBodyLimit = 1024;
// Room for a chat message of 2000 code points even when each is written as a JSON escape of a
// surrogate pair (12 bytes), which a 4096-byte limit would refuse as "Invalid action".
inline constexpr std::size_t kActionBodyLimit = 32768;

class ScreenRoom : public std::enable_shared_from_this<ScreenRoom> {
 public:
  // Builds a room and starts serving on a new loopback port: a new prefix, host token and
  // temporary folder. A failure leaves nothing behind.
  static Result<std::shared_ptr<ScreenRoom>> create(boost::asio::io_context& io, std::string title,
                                                    ScreenConfig config, RoomOptions options = {});
  ~ScreenRoom();
  ScreenRoom(const ScreenRoom&) = delete;
  ScreenRoom& operator=(const ScreenRoom&) = delete;

  // Immutable after creation.
  const std::string& address() const { return address_; }
  const std::string& prefix() const { return prefix_; }
  const std::string& hostToken() const { return hostToken_; }
  const std::string& title() const { return title_; }
  const ScreenConfig& config() const { return config_; }
  const std::string& folder() const { return dir_; }
  // The host's page on the room's own listener, the token in the fragment (never sent to a server).
  std::string hostURL() const { return "http://" + address_ + prefix_ + "#" + hostToken_; }

  void setOnEnd(std::function<void()> f);
  void setInvitation(std::string url);
  bool closed() const;

  // Tears the room down once: every member "ended", chat and attachments dropped, the server
  // closed and the folder deleted. Idempotent.
  void close();
  // close, then the end callback (which stops the tunnel) when this call closed the room.
  void end();
  ScreenSummary summary() const;
  // Every guest must ask again (the tunnel's access settings changed).
  void revokeGuests();
  // ---- native presenter (native_bridge.cpp) ----
  // Registers the room under its host token and opens the session view; then the native side
  // hears of the raised hands and of every guest still waiting.
  Status attachNative();
  bool nativeAllowed() const;
  void nativeStatus(bool active, const std::string& message);
  void nativeVideo(std::span<const std::uint8_t> accessUnit, std::uint32_t samples);
  void nativeAudio(std::span<const std::uint8_t> chunk);
  int nativeDecide(const std::string& memberID, bool allow);
  // One step of the "native/audio" route: on the first step a caller other than the host, or a
  // room without a native presenter, is Forbidden; with nothing queued the waker is kept and
  // called (once, under the room lock) when a chunk arrives or the room closes.
  struct AudioTake {
    enum Kind { Forbidden, Chunk, Wait, Closed } kind;
    std::vector<std::uint8_t> chunk;
  };
  AudioTake takeNativeAudio(const std::string& memberID, bool first, std::function<void()> waker);

  // ---- request logic (the front door has checked Host, Origin and content type) ----
  Reply join(std::optional<std::string_view> body);
  // The member with this token, marked as seen; nullopt when none matches or the room is closed.
  struct Caller {
    std::string id;
    bool approved = false;
  };
  std::optional<Caller> authenticate(std::string_view token);
  Reply state(const std::string& memberID);
  Reply action(const std::string& memberID, std::optional<std::string_view> body);
  // Upload steps: a 20 MiB reservation, then the commit of a stored file (or its release).
  Reply reserveUpload();
  void releaseUpload();
  // On an answer other than 200 the reservation is already given back; the caller deletes the file.
  Reply commitUpload(const std::string& memberID, const std::string& name, const std::string& path, std::int64_t size,
                     const std::string& fileID);
  std::optional<ScreenAttachment> attachment(const std::string& fileID) const;
  // The media layer reports a member's connection state ("new" … "closed"; empty when it has
  // none); the timers, the summary and the snapshot follow it.
  void setMediaState(const std::string& memberID, const std::string& connection);
  // Applies the member timers once (the ticker calls this every `tick`).
  void expireNow();

  // ---- media (screen_media.cpp) ----
  // Answers one member's offer: `done` is called exactly once, with the answer or the error,
  // possibly on a transport thread (or at once), unless the returned function is called first:
  // the client went away, so the offer ends without a reply and its connection is closed.
  std::function<void()> offer(const std::string& memberID, std::optional<std::string_view> body,
                              std::function<void(Reply)> done);
  // Asks the presenter for a keyframe, at most once a second for the whole room.
  void keyframe();

  // ---- for tests ----
  std::vector<ScreenMember> members() const;
  std::int64_t attachmentBytes() const;
  std::size_t messageCount() const;
  std::size_t nativeAudioWaiters() const;
  std::uint16_t trackSequence(OutTrack t) const { return forwarders_[static_cast<int>(t)]->sequence(); }
  std::uint32_t trackTimestamp(OutTrack t) const { return forwarders_[static_cast<int>(t)]->timestamp(); }

 private:
  ScreenRoom(std::string title, ScreenConfig config, RoomOptions options);
  SteadyClock::time_point now() const;
  bool closeOnce();  // true when this call closed the room
  ScreenMember* findLocked(const std::string& id);
  void disconnectLocked(ScreenMember& m, const char* status);
  void appendMessageLocked(bool host, const std::string& name, std::string text, std::string fileID, std::int64_t size);
  // Sends the raised-hands label to the native side while a native presenter is attached.
  void updateNativeHandsLocked();
  void wakeAudioWaitersLocked();
  void detachNative();
  // Native capture feeds the room: it is active, the host presents (video: and captures) unpaused.
  bool nativeFeedsLocked(bool video);
  // Native audio straight onto the source-audio track, while the host page has no connection to send it.
  void encodeNativeAudioLocked(std::span<const std::uint8_t> chunk);
  int freeSlotLocked() const;  // the lowest guest slot no approved member holds; 0 when none

  // Closes the connections that disconnectLocked detached, after the room lock is released: it is
  // declared before the lock guard of a method that may disconnect, so it runs after the unlock.
  class MediaCloser {
   public:
    explicit MediaCloser(ScreenRoom& room) : room_(room) {}
    ~MediaCloser();
    MediaCloser(const MediaCloser&) = delete;
    MediaCloser& operator=(const MediaCloser&) = delete;

   private:
    ScreenRoom& room_;
  };
  std::string stateLocked(const ScreenMember& self);
  Reply actionLocked(const std::string& memberID, std::string_view action, const std::string& target,
                     const std::string& text, bool enabled);
  void spawn(std::function<void()> task);

  struct MediaLink;     // one connection's binding to its member (screen_media.cpp)
  struct PendingOffer;  // an offer being answered
  // Settles an offer once: the reply goes to its client unless `answer` is false (it went away);
  // without `keep` the connection is closed (after the unlock) and detached from its member.
  void finishOffer(const std::shared_ptr<PendingOffer>& offer, Reply reply, bool keep, bool answer = true);
  // Ends the member's offers in progress (all of them for an empty id: the room closes) with an
  // error: their connections join detached_ and their answers settles_, both handled after the unlock.
  void settleOffersLocked(const std::string& memberID);
  void receiveRtp(MediaLink& link, const InTrack& track, std::span<std::uint8_t> rtp);
  void connectionState(MediaLink& link, PeerState state);
  // Sends a forwarded packet to every member's connection; runs under the room lock.
  void fanOutLocked(OutTrack track, std::span<const std::uint8_t> rtp);
  ScreenForwarder& forwarderLocked(OutTrack t) { return *forwarders_[static_cast<int>(t)]; }

  // Immutable.
  std::string address_, prefix_, hostToken_, title_, dir_;
  ScreenConfig config_;
  RoomOptions options_;
  std::string stunURL_;
  int lockFd_ = -1;  // flock'ed inside dir_ while the room lives, so a later start sees it is in use

  mutable std::mutex mu_;
  std::vector<ScreenMember> members_;  // in joining order, the host first
  std::deque<ScreenMessage> messages_;
  std::int64_t nextMessage_ = 0;
  std::string presenter_ = kHostID;
  bool locked_ = false;
  bool closed_ = false;
  std::deque<SteadyClock::time_point> joins_;
  std::vector<std::pair<std::string, ScreenAttachment>> attachments_;
  std::int64_t attachmentBytes_ = 0;
  std::string invitation_;
  bool nativeAttached_ = false;
  bool nativeActive_ = false;
  std::string nativeError_;
  std::deque<std::vector<std::uint8_t>> nativeAudio_;
  std::vector<std::function<void()>> audioWaiters_;
  std::shared_ptr<NativeFrontEnd> frontEnd_;
  std::unique_ptr<media::H264Packetizer> nativePacketizer_;  // made on the first native frame
  std::unique_ptr<NativeOpus, NativeOpusDeleter> nativeOpus_;  // made on the first chunk it encodes
  std::vector<std::shared_ptr<PeerConnection>> detached_;  // closed by MediaCloser, outside the lock
  std::function<void()> onEnd_;
  std::function<void()> stopServing_;                  // closes the server and the ticker
  std::function<void(std::function<void()>)> spawn_;  // runs a task off the caller's thread
  // Runs `task` every `interval` on the room's executor for as long as it returns true.
  std::function<void(milliseconds, std::function<bool()>)> every_;

  // Media. The forwarders live as long as the room; each has its own lock, taken after mu_.
  std::array<std::unique_ptr<ScreenForwarder>, kOutTracks> forwarders_;
  std::shared_ptr<PeerFactory> peers_;
  std::optional<SteadyClock::time_point> lastKeyframe_;
  std::vector<std::shared_ptr<PendingOffer>> offers_;
  std::vector<std::pair<std::function<void(Reply)>, Reply>> settles_;  // answered after the unlock
};

// Deletes "wayloft-session-*" folders left in the temporary folder by a run that ended without
// closing its rooms (a crash); folders of rooms that still live (in any process) stay.
void removeStaleRoomFolders(const std::string& tempRoot = "");

}  // namespace wl::sessions
