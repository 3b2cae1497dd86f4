// The room's logic: membership, admission, the state snapshot, actions, chat, the attachment
// bookkeeping and the timers. Everything runs under the room lock `mu_`; work that must not
// (ending the tunnel) is handed to `spawn`.
#include "sessions/screen_room.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace wl::sessions {

using nlohmann::ordered_json;

namespace {

// An upload's size is unknown while it streams, so each one in progress counts as a full 20 MiB. A
// room with no files yet therefore takes five uploads at once (5 × 20 = 100 MiB) and refuses a
// sixth.
constexpr std::int64_t kReservation = kMaxFile;

// Other members receive this object too, so the token must stay out of it. The connection key is
// absent, not empty, when the member has no media.
ordered_json memberJSON(const ScreenMember& m) {
  ordered_json j = ordered_json::object();
  if (!m.connection.empty()) j["connection"] = m.connection;
  j["presenting"] = m.presenting;
  j["paused"] = m.paused;
  j["id"] = m.id;
  j["name"] = m.name;
  j["status"] = m.status;
  j["muted"] = m.muted;
  j["hand"] = m.hand;
  j["slot"] = m.slot;
  return j;
}

// A plain chat message carries neither fileID nor size, so a page can tell a file message by its
// fileID.
ordered_json messageJSON(const ScreenMessage& m) {
  ordered_json j{{"host", m.host}, {"id", m.id}, {"name", m.name}, {"text", m.text}, {"time", rfc3339(m.time)}};
  if (!m.fileID.empty()) j["fileID"] = m.fileID;
  if (m.size != 0) j["size"] = m.size;
  return j;
}

// The explicit length 3 is needed: built from the bare literal, the view would end at the NUL and
// that character would pass.
bool hasControl(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

ScreenRoom::ScreenRoom(std::string title, ScreenConfig config, RoomOptions options)
    : title_(std::move(title)), config_(std::move(config)), options_(std::move(options)) {
  stunURL_ = options_.stunURL.empty() ? settings().stunURL : options_.stunURL;
}

// The lock descriptor is closed only after close() has deleted the folder, so the folder never
// stands unlocked while its files are still there.
ScreenRoom::~ScreenRoom() {
  close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

SteadyClock::time_point ScreenRoom::now() const { return options_.clock ? options_.clock() : SteadyClock::now(); }

// The fallback thread is detached and nobody joins it, so a task must itself keep alive what it
// uses; the callers here capture shared_from_this().
void ScreenRoom::spawn(std::function<void()> task) {
  if (spawn_) spawn_(std::move(task));
  else std::thread(std::move(task)).detach();
}

void ScreenRoom::setOnEnd(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onEnd_ = std::move(f);
}

void ScreenRoom::setInvitation(std::string url) {
  std::lock_guard lock(mu_);
  invitation_ = std::move(url);
}

bool ScreenRoom::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// The pointer leads into the members_ vector: use it only while mu_ is held, and look it up again
// after a member is added or erased.
ScreenMember* ScreenRoom::findLocked(const std::string& id) {
  for (auto& m : members_)
    if (m.id == id) return &m;
  return nullptr;
}

void ScreenRoom::close() { (void)closeOnce(); }

// closed_ is tested and set under one lock, so of several concurrent callers exactly one gets true
// and does the teardown.
bool ScreenRoom::closeOnce() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    for (auto& m : members_) {
      m.status = member::kEnded;
      m.hasMedia = false;
    }
    messages_.clear();
    attachments_.clear();
    // Moving the function out lets it run after the unlock, where code it reaches may take mu_
    // without deadlock, and drops the room's own hold on whatever it captured.
    stop = std::move(stopServing_);
  }
  if (stop) stop();
  // The folder goes after the server has been told to stop. The error_code overload keeps a failed
  // deletion from throwing, which matters because the destructor comes through here.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  return true;
}

void ScreenRoom::end() {
  // A room that was already closed belongs to a run that is over or stopping (the tunnel closed
  // it, at a stop or at shutdown): there is nothing left to stop, and its tunnel may be gone.
  if (!closeOnce()) return;
  // The callback is copied under the lock and called without it, so it may call back into the
  // room.
  std::function<void()> onEnd;
  {
    std::lock_guard lock(mu_);
    onEnd = onEnd_;
  }
  if (onEnd) onEnd();
}

ScreenSummary ScreenRoom::summary() const {
  std::lock_guard lock(mu_);
  ScreenSummary s;
  for (const auto& m : members_) {
    // The host is counted as well once its media is connected; an approved member without media is
    // not.
    if (m.status == member::kApproved && m.hasMedia) ++s.participants;
    if (m.status == member::kPending) ++s.waiting;
    if (m.id == presenter_) s.presenting = m.presenting && !m.paused;
  }
  return s;
}

// The records stay with their tokens, so a guest's next poll still succeeds and shows "removed".
// To return, the guest must join anew and gets a new id and token.
void ScreenRoom::revokeGuests() {
  std::lock_guard lock(mu_);
  for (auto& m : members_)
    if (m.id != kHostID) disconnectLocked(m, member::kRemoved);
}

Status ScreenRoom::attachNative() {
  // The desktop front end is what shows presenter controls; without it nothing can attach.
  return fail("Presenter controls are available in the desktop application", 400);
}

// Ends a member's part in the session but keeps the record, so its page can still read the final
// status; expireNow erases it later. The slot number is left as it is, because a slot counts as
// held only while its member is approved.
void ScreenRoom::disconnectLocked(ScreenMember& m, const char* status) {
  m.presenting = false;
  m.status = status;
  m.muted = true;
  m.hand = false;
  updateNativeHandsLocked();
  // The media layer detaches and closes the member's connection outside the lock.
  m.hasMedia = false;
  m.connection.clear();
  // The presentation falls back to the host, so presenter_ does not go on naming a guest who is
  // gone.
  if (presenter_ == m.id) presenter_ = kHostID;
}

// ---- join, authentication, state ----

Reply ScreenRoom::join(std::optional<std::string_view> rawBody) {
  auto body = rawBody ? JsonBody::decode(*rawBody, kJoinBodyLimit) : std::nullopt;
  std::string raw = body ? body->text("name") : "";
  if (!body || !body->ok()) return Reply::error(400, "Enter your name");
  std::string name = trim(raw);
  // Length is counted in code points after trimming, so 48 accented letters fit although they take
  // more than 48 bytes.
  std::size_t n = codePointCount(name);
  if (n < 1 || n > kMaxMemberName || hasControl(name)) return Reply::error(400, "Use a name of 1\xE2\x80\x93" "48 characters");
  // The token has to come out 64 characters long, since authenticate refuses any other length.
  auto token = randomID(32);
  auto id = randomID(12);
  if (!token || !id) return Reply::error(500, "Try again");

  std::lock_guard lock(mu_);
  if (closed_ || locked_) return Reply::error(409, "The host has locked this session");
  auto t = now();
  while (!joins_.empty() && t - joins_.front() >= options_.timers.joinWindow) joins_.pop_front();
  // Both limits are for the whole room, not per guest. Members of any status count until they are
  // forgotten, the host included. Only accepted requests enter joins_, so refused attempts do not
  // prolong the wait: after 20 joins the next succeeds once the oldest is 60 seconds old.
  if (members_.size() >= kMaxMembers || joins_.size() >= kMaxJoinsPerWindow)
    return Reply::error(429, "Too many requests. Try again in a minute.");
  joins_.push_back(t);
  ScreenMember m;
  m.id = *id;
  m.name = name;
  m.status = member::kPending;
  m.muted = true;
  m.slot = -1;
  m.token = *token;
  m.seen = t;
  members_.push_back(std::move(m));
  // A native presenter would be told of the request here (under the lock; it only queues it).
  return {200, ordered_json{{"id", *id}, {"token", *token}}.dump(), true};
}

std::optional<ScreenRoom::Caller> ScreenRoom::authenticate(std::string_view token) {
  constexpr std::size_t kTokenLength = 64;
  std::lock_guard lock(mu_);
  if (closed_ || token.size() != kTokenLength) return std::nullopt;
  // Every member's token is compared over all 64 bytes, so the time taken tells nothing of how
  // much of a guess was right.
  ScreenMember* found = nullptr;
  for (auto& m : members_) {
    // Skipping tokens of another length keeps the index below in range.
    if (m.token.size() != kTokenLength) continue;
    // Each differing byte leaves a bit set in diff, so it is zero only when all 64 bytes match.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < kTokenLength; ++i) diff |= static_cast<unsigned char>(m.token[i] ^ token[i]);
    if (diff == 0) found = &m;
  }
  if (found == nullptr) return std::nullopt;
  // This is what keeps a guest from expiring. It applies to any status, so a pending guest stays
  // in the queue by polling.
  found->seen = now();
  // The answer is a copy because the member may change or be erased once the lock is released;
  // later steps look it up again by id.
  return Caller{found->id, found->status == member::kApproved};
}

Reply ScreenRoom::state(const std::string& memberID) {
  std::lock_guard lock(mu_);
  ScreenMember* self = findLocked(memberID);
  if (self == nullptr || closed_) return Reply::error(401, "Session unavailable. Request to join again.");
  return {200, stateLocked(*self), true};
}

// What a member sees depends on its status: until approval only the title, its own entry, the lock
// and the quality. Members, chat, relay credentials and the invitation follow with approval, and
// waiting guests are listed for the host alone.
std::string ScreenRoom::stateLocked(const ScreenMember& self) {
  ordered_json j = ordered_json::object();
  j["title"] = title_;
  j["self"] = memberJSON(self);
  j["locked"] = locked_;
  j["quality"] = config_.quality;
  if (self.status == member::kApproved) {
    bool host = self.id == kHostID;
    // An ordered_json object stores its keys in a vector, so adding a key to j can invalidate this
    // reference. The list must be filled before "messages" is added.
    ordered_json& list = j["members"] = ordered_json::array();
    for (const auto& m : members_)
      if (m.status == member::kApproved || (host && m.status == member::kPending)) list.push_back(memberJSON(m));
    ordered_json& msgs = j["messages"] = ordered_json::array();
    for (const auto& m : messages_) msgs.push_back(messageJSON(m));
    j["presenter"] = presenter_;
    ordered_json ice = ordered_json::array();
    ice.push_back(ordered_json{{"urls", ordered_json::array({stunURL_})}});
    if (config_.relay)
      ice.push_back(ordered_json{{"urls", ordered_json::array({config_.turnURL})},
                                 {"username", config_.turnUsername},
                                 {"credential", config_.turnPassword}});
    j["iceServers"] = std::move(ice);
    j["relay"] = config_.relay;
    j["videoCodec"] = "video/H264";
    if (host) {
      j["nativeAttached"] = nativeAttached_;
      j["nativeActive"] = nativeActive_;
      j["nativeError"] = nativeError_;
    }
    j["invitation"] = invitation_;
  }
  return j.dump();
}

// ---- actions and chat ----

Reply ScreenRoom::action(const std::string& memberID, std::optional<std::string_view> rawBody) {
  auto body = rawBody ? JsonBody::decode(*rawBody, kActionBodyLimit) : std::nullopt;
  std::string act, target, text;
  bool enabled = false;
  if (body) {
    act = body->text("action");
    target = body->text("member");
    text = body->text("text");
    enabled = body->boolean("enabled");
  }
  if (!body || !body->ok()) return Reply::error(400, "Invalid action");
  std::lock_guard lock(mu_);
  return actionLocked(memberID, act, target, text, enabled);
}

Reply ScreenRoom::actionLocked(const std::string& callerID, std::string_view act, const std::string& targetID,
                               const std::string& rawText, bool enabled) {
  ScreenMember* caller = findLocked(callerID);
  if (caller == nullptr || caller->status != member::kApproved || closed_)
    return Reply::error(403, "Session unavailable");
  ScreenMember* target = findLocked(targetID);
  bool isHost = callerID == kHostID;

  // Beyond the host check, this list guarantees a non-null target to the branches that dereference
  // it. A new action that uses target must be added here or check the pointer itself.
  static const std::vector<std::string_view> kHostOnly = {"end", "lock", "mute", "allow-mic", "approve",
                                                          "reject", "remove", "present", "lower-hand"};
  if (std::find(kHostOnly.begin(), kHostOnly.end(), act) != kHostOnly.end()) {
    if (!isHost) return Reply::error(403, "Host only");
    if (act != "end" && act != "lock" && target == nullptr) return Reply::error(404, "Participant no longer available");
  }

  if (act == "end") {
    // end() takes mu_, which is held here and is not recursive, so it has to run on another
    // thread. The captured pointer keeps the room alive until then.
    spawn([self = shared_from_this()] { self->end(); });
  } else if (act == "lock") {
    locked_ = enabled;
  } else if (act == "mute" || act == "allow-mic") {
    if (target->id == kHostID || target->status != member::kApproved) return Reply::error(400, "Choose a guest");
    target->muted = act == "mute";
  } else if (act == "approve") {
    if (target->status != member::kPending) return Reply::error(409, "Request already handled");
    // Finds the lowest slot no approved member holds: with 1 and 3 taken, the new guest gets 2.
    // Zero means none is free, as slot 0 is the host's.
    int slot = 0;
    for (int s = 1; s <= kMaxSlot && slot == 0; ++s) {
      bool held = std::any_of(members_.begin(), members_.end(),
                              [&](const ScreenMember& m) { return m.status == member::kApproved && m.slot == s; });
      if (!held) slot = s;
    }
    if (slot == 0) return Reply::error(409, "Session is full (8 people)");
    target->status = member::kApproved;
    target->slot = slot;
    // A pending guest may be silent for 120 seconds but an approved one only for 30. Without this,
    // a guest last seen 40 seconds ago would expire at the next tick after approval.
    target->seen = now();
    updateNativeHandsLocked();
  } else if (act == "reject" || act == "remove") {
    if (target->id == kHostID) return Reply::error(400, "Cannot remove the host");
    disconnectLocked(*target, member::kRemoved);
  } else if (act == "present") {
    if (target->status != member::kApproved) return Reply::error(400, "Approve this guest first");
    // Being given the presentation does not start it: all flags are cleared, and the new
    // presenter's page must send "capture" itself.
    for (auto& m : members_) m.presenting = m.paused = false;
    // With a native presenter attached and a guest taking over, native capture would stop here.
    presenter_ = target->id;
    target->hand = false;
    updateNativeHandsLocked();
  } else if (act == "lower-hand") {
    target->hand = false;
    updateNativeHandsLocked();
  } else if (act == "chat") {
    std::string text = trim(rawText);
    std::size_t n = codePointCount(text);
    if (n < 1 || n > kMaxChat) return Reply::error(400, "Message must be 1\xE2\x80\x93" "2000 characters");
    auto t = now();
    if (caller->lastChat && t - *caller->lastChat < options_.timers.chatInterval)
      return Reply::error(429, "Please slow down");
    // Set only for an accepted message, so one refused as too fast does not lengthen the wait.
    caller->lastChat = t;
    appendMessageLocked(isHost, caller->name, std::move(text), "", 0);
  } else if (act == "hand") {
    caller->hand = enabled;
    updateNativeHandsLocked();
  } else if (act == "leave") {
    if (isHost) {
      spawn([self = shared_from_this()] { self->end(); });
      // end() cannot begin its teardown before this lock is released, so joins are already refused
      // and the guests already marked ended by then.
      locked_ = true;
      for (auto& m : members_)
        if (m.id != kHostID) disconnectLocked(m, member::kEnded);
    }
    disconnectLocked(*caller, member::kLeft);
  } else if (act == "capture" || act == "pause") {
    if (presenter_ != callerID) return Reply::error(403, "The host must give you the presentation");
    if (act == "capture") {
      caller->presenting = enabled;
      // Starting or stopping capture also clears a pause, so a new capture does not begin paused.
      caller->paused = false;
    } else {
      caller->paused = enabled;
    }
  } else {
    return Reply::error(400, "Unknown action");
  }
  return Reply::ok();
}

void ScreenRoom::appendMessageLocked(bool host, const std::string& name, std::string text, std::string fileID,
                                     std::int64_t size) {
  ScreenMessage m;
  m.host = host;
  // Ids start at 1 and are not reused, so they keep rising even after old messages drop off the
  // front of the queue.
  m.id = ++nextMessage_;
  m.name = name;
  m.text = std::move(text);
  m.time = std::chrono::system_clock::now();
  m.fileID = std::move(fileID);
  m.size = size;
  messages_.push_back(std::move(m));
  while (messages_.size() > kMaxMessages) messages_.pop_front();
}

// ---- attachments ----

Reply ScreenRoom::reserveUpload() {
  std::lock_guard lock(mu_);
  // The test assumes the largest file: with 81 MiB counted even a small upload is refused, since
  // 81 + 20 exceeds 100, while 80 MiB still passes.
  if (closed_ || attachmentBytes_ + kReservation > kMaxRoomFiles || attachments_.size() >= kMaxFiles)
    return Reply::error(413, "Session file limit reached (100 MB)");
  attachmentBytes_ += kReservation;
  return Reply::ok();
}

// For an upload that was reserved but never reached commitUpload. Calling it after a commit, even
// a refused one, would subtract the reservation twice.
void ScreenRoom::releaseUpload() {
  std::lock_guard lock(mu_);
  attachmentBytes_ -= kReservation;
}

Reply ScreenRoom::commitUpload(const std::string& memberID, const std::string& name, const std::string& path,
                               std::int64_t size, const std::string& fileID) {
  std::lock_guard lock(mu_);
  // Given back before any check, so every return below leaves the count balanced.
  attachmentBytes_ -= kReservation;
  ScreenMember* caller = findLocked(memberID);
  if (closed_ || caller == nullptr || caller->status != member::kApproved) return Reply::error(410, "Session ended");
  // Checked again because reservations are not counted as files: with 31 stored, several uploads
  // may have been admitted and only the first to commit fits.
  if (attachments_.size() >= kMaxFiles) return Reply::error(413, "Session file limit reached");
  // The real size replaces the reservation, so a 3 MiB file goes from counting 20 MiB to 3.
  attachmentBytes_ += size;
  attachments_.emplace_back(fileID, ScreenAttachment{name, path, size});
  appendMessageLocked(memberID == kHostID, caller->name, name, fileID, size);
  return Reply::ok();
}

std::optional<ScreenAttachment> ScreenRoom::attachment(const std::string& fileID) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, a] : attachments_)
    if (id == fileID) return a;
  return std::nullopt;
}

// ---- media ----

void ScreenRoom::setMediaState(const std::string& memberID, const std::string& connection) {
  std::lock_guard lock(mu_);
  ScreenMember* m = findLocked(memberID);
  if (m == nullptr || closed_) return;
  // Only an empty state means no media; any other text, "closed" included, still counts as a
  // connection.
  m->hasMedia = !connection.empty();
  m->connection = connection;
}

// ---- timers ----

void ScreenRoom::expireNow() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const auto& timers = options_.timers;
  auto t = now();
  for (auto& m : members_) {
    // The host never expires as a guest does; its silence is handled separately below.
    if (m.id == kHostID) continue;
    auto age = t - m.seen;
    if ((m.status == member::kPending && age > timers.pendingAge) ||
        (m.status == member::kApproved && age > timers.approvedAge))
      disconnectLocked(m, member::kExpired);
  }
  // The age still runs from the last poll, not from the change of status: an approved guest who
  // goes silent expires after 30 seconds and is erased after 180. A removed guest whose page keeps
  // polling stays listed. Erasing moves elements, so the host is looked up only afterwards.
  std::erase_if(members_, [&](const ScreenMember& m) {
    return m.id != kHostID && m.status != member::kApproved && t - m.seen > timers.forgetAge;
  });
  // A host page that went silent while its media was connected (a closed laptop lid, a crashed
  // tab) would leave the guests watching nothing; without a native presenter the session ends
  // for them and the room locks.
  ScreenMember* host = findLocked(kHostID);
  if (host != nullptr && t - host->seen > timers.hostSilence && host->hasMedia && !nativeAttached_) {
    // The host keeps its approved status, so its page can resume polling and unlock the room. Its
    // media flag is now off, so later ticks do not repeat this step.
    disconnectLocked(*host, member::kApproved);
    // disconnectLocked mutes whoever it is given, and "allow-mic" refuses the host, so the host
    // must be unmuted here.
    host->muted = false;
    for (auto& m : members_)
      if (m.id != kHostID) disconnectLocked(m, member::kEnded);
    locked_ = true;
  }
}

// ---- test access ----

std::vector<ScreenMember> ScreenRoom::members() const {
  std::lock_guard lock(mu_);
  return members_;
}

// Includes the 20 MiB reservations of uploads still in progress, not just stored files.
std::int64_t ScreenRoom::attachmentBytes() const {
  std::lock_guard lock(mu_);
  return attachmentBytes_;
}

std::size_t ScreenRoom::messageCount() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

// ---- stale folders ----

void removeStaleRoomFolders(const std::string& tempRoot) { removeStaleFolders("wayloft-session-", tempRoot); }

}  // namespace wl::sessions
