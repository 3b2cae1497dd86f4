// The room over real loopback HTTP: the front door, admission, the state snapshot and the timers.
#include <filesystem>

#include "room_fixture.hpp"

namespace wl::sessions {
namespace {

// Counts copies of the string, not bytes, so a four-byte emoji repeated 48 times gives 192 bytes.
// A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each table row differs from an acceptable request in one respect, so the status and text show
// which check answered. The two joins after the table are the counterpart: they show that the same
// body passes once the origin fits.
TEST_F(RoomFixture, FrontDoorGuards) {
  const std::string addr = room_->address();
  struct Case {
    std::string name, method, url;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string text;
  };
  // A body the join route accepts, as the two calls at the end prove, so the 403 and 415 rows are
  // refused for their headers and not for their content.
  const std::string join = json{{"name", "Ada"}}.dump();
  const Case cases[] = {
      {"wrong Host", "GET", base() + "state", {"Host: localhost:" + std::to_string(port())}, "", 404, "404 page not found\n"},
      {"prefix without its final slash", "GET", base().substr(0, base().size() - 1), {}, "", 404, "404 page not found\n"},
      {"another prefix", "GET", "http://" + addr + "/r/" + std::string(64, 'a') + "/", {}, "", 404, "404 page not found\n"},
      {"foreign Origin", "POST", base() + "join", {"Origin: https://evil.example", "Content-Type: application/json"}, join,
       403, "Origin not allowed\n"},
      {"loopback Origin through the tunnel", "POST", base() + "join",
       {"Origin: http://" + addr, "X-Forwarded-Host: demo.example.com", "Content-Type: application/json"}, join, 403,
       "Origin not allowed\n"},
      {"static page with POST", "POST", base(), {"Content-Type: application/json"}, "{}", 405, "Method not allowed\n"},
      {"script with DELETE", "DELETE", base() + "app.js", {}, "", 405, "Method not allowed\n"},
      {"join as text", "POST", base() + "join", {"Content-Type: text/plain"}, join, 415, "JSON required\n"},
      {"action without a type", "POST", base() + "action", {"Content-Type:"}, "{}", 415, "JSON required\n"},
      {"upload is not refused for its type", "POST", base() + "upload", {"Content-Type: application/octet-stream"}, "x",
       401, "Session unavailable. Request to join again.\n"},
      {"unknown route needs a token", "GET", base() + "nothing", {}, "", 401, "Session unavailable. Request to join again.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand instead of through call(), because the rows choose whole URLs and hosts and
    // not just a route of this room.
    http::ClientRequest req{c.method, c.url, c.headers, c.body};
    auto res = http::Client().send(req);
    // Must stop the test here on a transport failure, since the lines below dereference the
    // result.
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.text);
    // Every answer, errors included, carries the security headers.
    EXPECT_EQ(res->header("Cache-Control"), "private, no-store, no-transform");
    EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res->header("Permissions-Policy"), "camera=(), microphone=(self), display-capture=(self)");
    // Only the start of the policy is fixed here; directives after script-src can change without
    // failing this test.
    EXPECT_TRUE(res->header("Content-Security-Policy").starts_with("default-src 'none'; script-src 'self';"));
  }
  // Both accepted origins: the public host through the tunnel, the loopback address directly.
  auto viaTunnel = call("POST", "join", join, "", {"Origin: https://demo.example.com", "X-Forwarded-Host: demo.example.com"});
  EXPECT_EQ(viaTunnel.status, 200) << viaTunnel.body;
  // The same loopback Origin got 403 in the table when X-Forwarded-Host was present. Without that
  // header the request counts as direct and the loopback address is the right origin.
  auto direct = call("POST", "join", join, "", {"Origin: http://" + addr});
  EXPECT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(direct.header("Content-Type"), "application/json");
}

// Follows one guest token through its life: near misses are refused, the pending token opens only
// the state, and after rejection and the forget delay the token is unknown again.
TEST_F(RoomFixture, TokensMustMatchExactly) {
  Guest g = join();
  // The near misses below are cut from this token, so its length must be known first: 63
  // characters is one short and the appended zero makes 65.
  ASSERT_EQ(g.token.size(), 64u);
  ASSERT_EQ(g.id.size(), 24u);
  // A second room on the same context and temporary root supplies a well-formed host token that
  // belongs to another session.
  auto other = ScreenRoom::create(io_.context(), "Other", ScreenConfig{}, {.tempRoot = box_.path()});
  ASSERT_TRUE(other.ok());
  const std::string tokens[] = {"", g.token.substr(0, 63), g.token + "0", std::string(64, '0'), (*other)->hostToken()};
  for (const auto& t : tokens) {
    auto r = call("GET", "state", "", t);
    EXPECT_EQ(r.status, 401) << t;
    EXPECT_EQ(r.body, "Session unavailable. Request to join again.\n");
  }
  (*other)->close();

  // A pending guest reads its state but nothing else.
  EXPECT_EQ(call("GET", "state", "", g.token).status, 200);
  auto denied = act(g.token, {{"action", "chat"}, {"text", "hi"}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "Host approval required\n");

  // A forgotten guest's token no longer opens anything.
  ASSERT_EQ(act(host(), {{"action", "reject"}, {"member", g.id}}).status, 200);
  advance(std::chrono::seconds(181));
  // Applies the timers at once for the moved clock, so the test does not depend on when the ticker
  // next runs.
  room_->expireNow();
  EXPECT_EQ(call("GET", "state", "", g.token).status, 401);
}

// Runs the name rules through the real route. Rows with status 200 add a member each, and the
// member list afterwards shows what was stored.
TEST_F(RoomFixture, JoinNames) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // One character in four bytes of UTF-8. 48 of them pass although they take 192 bytes, and 49
  // fail, so the limit counts characters and not bytes.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // The refusal text is split before 48 because a hex escape takes every hex digit that follows,
  // and \x93 would otherwise swallow the 4 and the 8. The rows also show that surrounding spaces
  // are trimmed before the length check, that the key matches in either case, and that a valid
  // name is refused when padding makes the body too large.
  const Case cases[] = {
      {json{{"name", repeat(emoji, 48)}}.dump(), 200, ""},
      {json{{"name", "  Grace  "}}.dump(), 200, ""},
      {json{{"name", repeat(emoji, 49)}}.dump(), 400, "Use a name of 1\xE2\x80\x93" "48 characters\n"},
      {json{{"name", "   "}}.dump(), 400, "Use a name of 1\xE2\x80\x93" "48 characters\n"},
      {json{{"name", "a\nb"}}.dump(), 400, "Use a name of 1\xE2\x80\x93" "48 characters\n"},
      {json{{"name", std::string("a\0b", 3)}}.dump(), 400, "Use a name of 1\xE2\x80\x93" "48 characters\n"},
      {json{{"Name", "Case"}}.dump(), 200, ""},
      {json{{"name", 5}}.dump(), 400, "Enter your name\n"},
      {"not json", 400, "Enter your name\n"},
      {json{{"name", "x"}, {"pad", std::string(1100, 'x')}}.dump(), 400, "Enter your name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = call("POST", "join", c.body);
    EXPECT_EQ(r.status, c.status);
    // Accepted rows carry an empty text because their body is a fresh id and token that no table
    // could hold.
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.text);
    }
  }
  auto names = room_->members();
  ASSERT_EQ(names.size(), 4u);  // the host and three guests
  // Members are listed in order of joining: the host, the 48 emoji, then Grace, stored without her
  // spaces.
  EXPECT_EQ(names[2].name, "Grace");
}

// Two limits answer with the same 429, so the clock is moved to keep them apart: first the join
// rate is hit with few members, then the member cap with an empty rate window.
TEST_F(RoomFixture, JoinRateAndMemberCap) {
  for (int i = 0; i < 20; ++i) join("guest " + std::to_string(i));
  auto refused = call("POST", "join", json{{"name", "late"}}.dump());
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too many requests. Try again in a minute.\n");

  // The window is 60 seconds; the 21 requests since then made 20 pending guests and the host.
  advance(std::chrono::seconds(60));
  // 19 and not 20, because the host counts too: 1 + 20 + 19 = 40 members.
  for (int i = 0; i < 19; ++i) join("second " + std::to_string(i));
  EXPECT_EQ(room_->members().size(), 40u);
  // Empties the rate window again, so the refusal that follows can only come from the cap of 40.
  // The first guests are 121 seconds old here, too young to be forgotten.
  advance(std::chrono::seconds(61));
  EXPECT_EQ(call("POST", "join", json{{"name", "over the cap"}}.dump()).status, 429);

  // Guests that are gone are forgotten 180 seconds after their last request, and free the cap.
  advance(std::chrono::seconds(120));
  room_->expireNow();
  EXPECT_EQ(room_->members().size(), 1u);
  EXPECT_EQ(call("POST", "join", json{{"name", "welcome"}}.dump()).status, 200);
}

// The guest is admitted before the lock, since the lock stops new joins and leaves existing
// members their access.
TEST_F(RoomFixture, LockedRoomRefusesJoinsButServesMembers) {
  Guest g = admitted();
  ASSERT_EQ(act(host(), {{"action", "lock"}, {"enabled", true}}).status, 200);
  auto r = call("POST", "join", json{{"name", "Bob"}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "The host has locked this session\n");
  // The member is still served and can see that the room is locked.
  EXPECT_EQ(state(g.token)["locked"], true);
  ASSERT_EQ(act(host(), {{"action", "lock"}, {"enabled", false}}).status, 200);
  EXPECT_EQ(call("POST", "join", json{{"name", "Bob"}}.dump()).status, 200);
}

// Reads the same room as a pending guest, as the host, as an approved guest and as a removed one,
// to fix which fields each of them may see.
TEST_F(RoomFixture, StateSnapshotByRole) {
  // The TURN server given here is what the iceServers and relay checks below rely on.
  open(*screenConfig("1440", "turn:relay.example.com:3478", "u", "p"));
  room_->setInvitation("https://demo.example.com/r/x/");
  Guest pending = join("Pending");
  Guest guest = admitted("Guest");

  json p = state(pending.token);
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // Compares the complete key list, so a field newly exposed to guests who are still waiting fails
  // the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"locked", "quality", "self", "title"}));  // nlohmann sorts json keys
  EXPECT_EQ(p["self"]["status"], "pending");
  // No slot is held before approval; the host has 0 and the first approved guest gets 1, as
  // checked further down.
  EXPECT_EQ(p["self"]["slot"], -1);
  EXPECT_EQ(p["self"]["muted"], true);
  EXPECT_EQ(p["quality"], "1440");

  // Key order as documented: the answer is read as text here.
  auto raw = call("GET", "state", "", host()).body;
  std::vector<std::string> order = {"\"title\"", "\"self\"", "\"locked\"", "\"quality\"", "\"members\"",
                                    "\"messages\"", "\"presenter\"", "\"iceServers\"", "\"relay\"", "\"videoCodec\"",
                                    "\"nativeAttached\"", "\"nativeActive\"", "\"nativeError\"", "\"invitation\""};
  // Each search starts where the previous key was found, so a key that stands too early in the
  // text is not found and the assertion names it.
  std::size_t at = 0;
  for (const auto& k : order) {
    auto pos = raw.find(k, at);
    ASSERT_NE(pos, std::string::npos) << k << " in " << raw;
    at = pos;
  }
  // The host's entry as exact text. The brace right after the slot shows that no connection field
  // is sent while the host has no media.
  EXPECT_NE(raw.find(R"({"presenting":false,"paused":false,"id":"host","name":"Host","status":"approved","muted":false,"hand":false,"slot":0})"),
            std::string::npos)
      << raw;

  json h = json::parse(raw);
  EXPECT_EQ(h["members"].size(), 3u);  // the host sees the pending guest too
  EXPECT_EQ(h["iceServers"], json::parse(R"([{"urls":["stun:stun.example.net:3478"]},
      {"urls":["turn:relay.example.com:3478"],"username":"u","credential":"p"}])"));
  EXPECT_EQ(h["relay"], true);
  EXPECT_EQ(h["videoCodec"], "video/H264");
  EXPECT_EQ(h["invitation"], "https://demo.example.com/r/x/");

  json g = state(guest.token);
  // The host and the guest itself; the pending guest is left out.
  EXPECT_EQ(g["members"].size(), 2u);
  EXPECT_FALSE(g.contains("nativeAttached"));
  EXPECT_EQ(g["self"]["slot"], 1);

  // A removed guest learns its status and nothing else of the room.
  ASSERT_EQ(act(host(), {{"action", "remove"}, {"member", guest.id}}).status, 200);
  // Removal does not cancel the token at once: it still opens the state, so the guest's page can
  // learn why it was cut off.
  json removed = state(guest.token);
  EXPECT_EQ(removed["self"]["status"], "removed");
  EXPECT_FALSE(removed.contains("members"));
  EXPECT_FALSE(removed.contains("iceServers"));
}

// Three guests separate the rules: one waits without asking, one waits and polls, one is approved
// and then silent. The timers run after each step of the clock.
TEST_F(RoomFixture, TimersExpireAndForget) {
  Guest pending = join("Pending");
  Guest polling = join("Polling");
  Guest guest = admitted("Guest");
  for (int i = 0; i < 5; ++i) {  // 150 s in steps: the polling pending guest stays
    advance(std::chrono::seconds(30));
    state(polling.token);
    room_->expireNow();
  }
  // Tells an expired member, still listed, from one whose record is gone. The last return builds a
  // std::string because both returns of the lambda must deduce the same type.
  auto status = [&](const std::string& id) {
    for (const auto& m : room_->members())
      if (m.id == id) return m.status;
    return std::string("forgotten");
  };
  EXPECT_EQ(status(pending.id), "expired");
  EXPECT_EQ(status(polling.id), "pending");
  EXPECT_EQ(status(guest.id), "expired");
  EXPECT_EQ(status(kHostID), "approved");  // the host without media is never cut off
  // Brings the clock to 150 + 31 = 181 seconds. The polling guest last asked at 150, and 31
  // seconds of silence do not yet expire a pending guest.
  advance(std::chrono::seconds(31));
  room_->expireNow();
  EXPECT_EQ(status(pending.id), "forgotten");  // 181 s since its join
  EXPECT_EQ(status(polling.id), "pending");
}

// Once the host has had media, its silence ends the session for approved and waiting guests alike,
// while the room object stays open.
TEST_F(RoomFixture, SilentHostWithMediaEndsTheSessionForGuests) {
  Guest a = admitted("A");
  Guest p = join("P");
  // Media states are set directly, so the timers can be tested without a real peer connection.
  room_->setMediaState(kHostID, "connected");
  room_->setMediaState(a.id, "connected");
  EXPECT_EQ(room_->summary().participants, 2);
  EXPECT_EQ(room_->summary().waiting, 1);
  EXPECT_EQ(state(a.token)["members"][0]["connection"], "connected");

  // Guests keep polling; the host page goes silent for more than 20 seconds.
  advance(std::chrono::seconds(21));
  // Both guests are heard from just before the timers run, so their end can only come from the
  // host's silence and not from their own.
  state(a.token);
  state(p.token);
  room_->expireNow();
  // Read after expireNow, because a request from the host before it would count as a sign of life.
  json hostView = state(room_->hostToken());
  EXPECT_EQ(hostView["self"]["status"], "approved");  // the host stays, without its connection
  EXPECT_EQ(hostView["self"]["muted"], false);
  EXPECT_FALSE(hostView["self"].contains("connection"));
  EXPECT_EQ(hostView["locked"], true);
  EXPECT_EQ(state(a.token)["self"]["status"], "ended");
  EXPECT_EQ(state(p.token)["self"]["status"], "ended");
  // The host is still approved yet no longer counted, so a participant needs a connection as well
  // as approval.
  EXPECT_EQ(room_->summary().participants, 0);
  EXPECT_FALSE(room_->closed());
}

TEST_F(RoomFixture, TickerAppliesTheTimers) {
  RoomTimers fast;
  // The ticker runs in real time while the clock is moved by hand, so a short tick lets the change
  // show within milliseconds. expireNow is left out on purpose here.
  fast.tick = milliseconds(20);
  open(ScreenConfig{}, fast);
  Guest g = admitted();
  advance(std::chrono::seconds(31));
  EXPECT_TRUE(test::waitFor([&] { return room_->members().back().status == "expired"; }));
}

// The upload puts a file and a message into the room first, so that there is something for close
// to clear.
TEST_F(RoomFixture, CloseEndsEveryoneAndLeavesNothing) {
  Guest g = admitted();
  ASSERT_EQ(upload(g.token, "notes.txt", "hello").status, 200);
  std::string dir = room_->folder();
  ASSERT_TRUE(std::filesystem::exists(dir));
  room_->close();
  room_->close();  // idempotent
  for (const auto& m : room_->members()) EXPECT_EQ(m.status, "ended");
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(room_->messageCount(), 0u);
  // The listener is gone.
  http::ClientRequest req{"GET", base() + "state", {"X-Session-Token: " + g.token}, ""};
  // Either a failed connection or a 401 is accepted, and the short timeout keeps the test from
  // hanging if nothing answers.
  auto res = http::Client({.timeout = std::chrono::seconds(2)}).send(req);
  EXPECT_TRUE(!res.ok() || res->status == 401);
}

// Four folders differ in name, lock file and a running owner, and only the one with the room
// prefix and an abandoned lock file may go.
TEST_F(RoomFixture, StaleFoldersOfEarlierRunsAreRemoved) {
  std::string live = room_->folder();
  std::string crashed = box_.file("wayloft-session-crashed");
  std::filesystem::create_directories(crashed);
  // A lock file with no running room behind it is what marks this folder as left over; without the
  // file it would look like the fresh one below.
  box_.write("wayloft-session-crashed/.lock", "");
  box_.write("wayloft-session-crashed/attachment-abc", "left over");
  std::string fresh = box_.file("wayloft-session-fresh");  // no lock yet: a room being built
  std::filesystem::create_directories(fresh);
  std::string other = box_.file("unrelated");
  std::filesystem::create_directories(other);

  removeStaleRoomFolders(box_.path());
  EXPECT_FALSE(std::filesystem::exists(crashed));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(ScreenRoomCreate, FolderIsPrivateAndFailureLeavesNothing) {
  test::Sandbox box;
  // Declared before the room, so it is destroyed after it: the room works on this context. The
  // sandbox above outlives both.
  http::IoRuntime io(1);
  auto room = ScreenRoom::create(io.context(), "T", ScreenConfig{}, {.tempRoot = box.path()});
  ASSERT_TRUE(room.ok());
  // The mask keeps only the nine permission bits, so special mode bits do not disturb the
  // comparison with 0700.
  EXPECT_EQ(std::filesystem::status((*room)->folder()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE((*room)->prefix().starts_with("/r/"));
  // "/r/", 64 characters and the closing slash: 68 in all.
  EXPECT_EQ((*room)->prefix().size(), 3u + 64u + 1u);
  // The host token stands behind the #, and browsers do not send that part of a URL in a request.
  EXPECT_EQ((*room)->hostURL(), "http://" + (*room)->address() + (*room)->prefix() + "#" + (*room)->hostToken());
  (*room)->close();

  // The parent folder does not exist, and create must report that instead of making it.
  auto missing = ScreenRoom::create(io.context(), "T", ScreenConfig{}, {.tempRoot = box.file("absent")});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message.starts_with("Could not create the session folder"));
}

}  // namespace
}  // namespace wl::sessions
