// Actions, chat and attachments of a room, over real loopback HTTP.
#include <filesystem>
#include <thread>

#include "room_fixture.hpp"

namespace wl::sessions {
namespace {

// Each row posts one action and expects a fixed status and text. Member ids and tokens come from
// guests created first: one still pending and two admitted, so rows can tell a refusal by role, by
// target or by approval state apart.
TEST_F(RoomFixture, ActionRefusals) {
  Guest pending = join("Pending");
  Guest guest = admitted("Guest");
  Guest other = admitted("Other");
  struct Case {
    std::string name;
    std::string token;
    json body;
    int status;
    std::string text;
  };
  // The dash in the chat texts is written as two adjacent literals because a hex escape takes in
  // every hex digit after it: joined, \x93 would swallow the 2000. The oversized row pads its body
  // with kActionBodyLimit characters, so the JSON around the pad pushes it past the limit although
  // the chat text itself is valid.
  const Case cases[] = {
      {"guest moderates", guest.token, {{"action", "mute"}, {"member", other.id}}, 403, "Host only"},
      {"guest ends", guest.token, {{"action", "end"}}, 403, "Host only"},
      {"unknown target", host(), {{"action", "mute"}, {"member", "nobody"}}, 404, "Participant no longer available"},
      {"mute the host", host(), {{"action", "mute"}, {"member", "host"}}, 400, "Choose a guest"},
      {"mute a pending guest", host(), {{"action", "allow-mic"}, {"member", pending.id}}, 400, "Choose a guest"},
      {"approve twice", host(), {{"action", "approve"}, {"member", guest.id}}, 409, "Request already handled"},
      {"remove the host", host(), {{"action", "remove"}, {"member", "host"}}, 400, "Cannot remove the host"},
      {"reject the host", host(), {{"action", "reject"}, {"member", "host"}}, 400, "Cannot remove the host"},
      {"present a pending guest", host(), {{"action", "present"}, {"member", pending.id}}, 400, "Approve this guest first"},
      {"capture without the presentation", guest.token, {{"action", "capture"}, {"enabled", true}}, 403,
       "The host must give you the presentation"},
      {"pause without the presentation", guest.token, {{"action", "pause"}, {"enabled", true}}, 403,
       "The host must give you the presentation"},
      {"empty chat", guest.token, {{"action", "chat"}, {"text", "  \n "}}, 400, "Message must be 1\xE2\x80\x93" "2000 characters"},
      {"long chat", guest.token, {{"action", "chat"}, {"text", std::string(2001, 'x')}}, 400,
       "Message must be 1\xE2\x80\x93" "2000 characters"},
      {"unknown command", guest.token, {{"action", "dance"}}, 400, "Unknown action"},
      {"case matters", host(), {{"action", "End"}}, 400, "Unknown action"},
      {"wrong type", guest.token, {{"action", "hand"}, {"enabled", "yes"}}, 400, "Invalid action"},
      {"oversized body", guest.token, {{"action", "chat"}, {"text", "x"}, {"pad", std::string(kActionBodyLimit, 'x')}},
       400, "Invalid action"},
  };
  // Taken after all three joins, so a difference later can only come from the actions in the
  // table.
  auto before = state(host());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = act(c.token, c.body);
    EXPECT_EQ(r.status, c.status);
    // Refusals are plain text ending in a newline, which the table leaves out of its texts.
    EXPECT_EQ(r.body, c.text + "\n");
  }
  EXPECT_EQ(state(host())["members"], before["members"]);  // a refused action changes nothing
  EXPECT_TRUE(state(host())["messages"].empty());
  // Sent through call() because act() takes a JSON value and could not carry a broken one.
  // Unparsable JSON gets the same answer as a field of the wrong type.
  auto notJSON = call("POST", "action", "{", guest.token);
  EXPECT_EQ(notJSON.status, 400);
  EXPECT_EQ(notJSON.body, "Invalid action\n");
}

// The host counts toward the eight, so seven admitted guests fill the room and the limit shows at
// the next approval.
TEST_F(RoomFixture, SlotsAndTheEightPersonLimit) {
  std::vector<Guest> guests;
  for (int i = 0; i < 7; ++i) guests.push_back(admitted("guest " + std::to_string(i)));
  // Guests get slots 1 to 7 in the order they were admitted.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(state(guests[i].token)["self"]["slot"], i + 1);
  // Joining still works in a full room; the request stays pending and only its approval is refused
  // with 409.
  Guest eighth = join("eighth");
  auto full = act(host(), {{"action", "approve"}, {"member", eighth.id}});
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, "Session is full (8 people)\n");

  // A guest that leaves frees its slot at once, and the same approval then takes it.
  ASSERT_EQ(act(guests[2].token, {{"action", "leave"}}).status, 200);
  // A guest that left can still read the state with its old token, which is how its page learns
  // the outcome.
  EXPECT_EQ(state(guests[2].token)["self"]["status"], "left");
  ASSERT_EQ(act(host(), {{"action", "approve"}, {"member", eighth.id}}).status, 200);
  // guests[2] held slot 3 (index 2 plus 1), and that is the only free one. The earlier 409 left
  // the request open, otherwise the second approval would be answered as already handled.
  EXPECT_EQ(state(eighth.token)["self"]["slot"], 3);
}

// One room is carried through the whole sequence, so each step relies on the flags and the
// presenter left by the one before.
TEST_F(RoomFixture, ModerationAndPresenting) {
  Guest a = admitted("A");
  Guest b = admitted("B");
  // Raised here so that the hand-over further down has a hand to lower.
  ASSERT_EQ(act(a.token, {{"action", "hand"}, {"enabled", true}}).status, 200);
  ASSERT_EQ(act(host(), {{"action", "allow-mic"}, {"member", a.id}}).status, 200);
  EXPECT_EQ(state(a.token)["self"]["muted"], false);
  ASSERT_EQ(act(host(), {{"action", "mute"}, {"member", a.id}}).status, 200);
  EXPECT_EQ(state(a.token)["self"]["muted"], true);

  // The host holds the presentation at the start and can capture without a present action first.
  ASSERT_EQ(act(host(), {{"action", "capture"}, {"enabled", true}}).status, 200);
  EXPECT_TRUE(room_->summary().presenting);
  // Handing over clears everyone's presenting flag and the new presenter's hand.
  ASSERT_EQ(act(host(), {{"action", "present"}, {"member", a.id}}).status, 200);
  // One snapshot serves both checks, so presenter and hand are seen at the same moment.
  json s = state(a.token);
  EXPECT_EQ(s["presenter"], a.id);
  EXPECT_EQ(s["self"]["hand"], false);
  EXPECT_FALSE(room_->summary().presenting);
  ASSERT_EQ(act(a.token, {{"action", "capture"}, {"enabled", true}}).status, 200);
  ASSERT_EQ(act(a.token, {{"action", "pause"}, {"enabled", true}}).status, 200);
  EXPECT_FALSE(room_->summary().presenting);  // paused
  // B is admitted but not the presenter. Being approved is not enough to capture, even while A's
  // presentation is paused.
  EXPECT_EQ(act(b.token, {{"action", "capture"}, {"enabled", true}}).status, 403);

  // Back to the host: every flag cleared.
  ASSERT_EQ(act(host(), {{"action", "present"}, {"member", "host"}}).status, 200);
  // A was both capturing and paused just before, so both flags have something to clear.
  json members = state(host())["members"];
  for (const auto& m : members) {
    EXPECT_EQ(m["presenting"], false);
    EXPECT_EQ(m["paused"], false);
  }

  // Removing the presenter gives the presentation back to the host.
  ASSERT_EQ(act(host(), {{"action", "present"}, {"member", b.id}}).status, 200);
  // The hand goes up after B became presenter, since the hand-over itself would lower it. This
  // leaves lower-hand as the only thing that can clear it.
  ASSERT_EQ(act(b.token, {{"action", "hand"}, {"enabled", true}}).status, 200);
  ASSERT_EQ(act(host(), {{"action", "lower-hand"}, {"member", b.id}}).status, 200);
  EXPECT_EQ(state(b.token)["self"]["hand"], false);
  ASSERT_EQ(act(host(), {{"action", "remove"}, {"member", b.id}}).status, 200);
  EXPECT_EQ(state(host())["presenter"], "host");
  // Removal takes effect on the token at once: the guest gets 403, not the 400 of a badly formed
  // action.
  EXPECT_EQ(act(b.token, {{"action", "chat"}, {"text", "still here?"}}).status, 403);
}

// The length limit counts characters and the throttle is kept per member; the test moves time
// itself with advance().
TEST_F(RoomFixture, ChatLimitsAndThrottle) {
  Guest a = admitted("A");
  Guest b = admitted("B");
  std::string emoji2000;
  // Each emoji is one code point of four UTF-8 bytes, so the text is 8000 bytes long and passes
  // only because 2000 characters are counted rather than bytes.
  for (int i = 0; i < 2000; ++i) emoji2000 += "\xF0\x9F\x8E\x89";
  ASSERT_EQ(act(a.token, {{"action", "chat"}, {"text", emoji2000}}).status, 200);
  auto fast = act(a.token, {{"action", "chat"}, {"text", "again"}});
  EXPECT_EQ(fast.status, 429);
  EXPECT_EQ(fast.body, "Please slow down\n");
  // Another member is not throttled by A's message.
  ASSERT_EQ(act(b.token, {{"action", "chat"}, {"text", "  hello  "}}).status, 200);
  // Half a second after A's accepted message is enough for the next one.
  advance(milliseconds(500));
  ASSERT_EQ(act(a.token, {{"action", "chat"}, {"text", "later"}}).status, 200);

  json msgs = state(b.token)["messages"];
  // Three messages were accepted: the emoji text, B's and "later". The throttled "again" is not in
  // the list.
  ASSERT_EQ(msgs.size(), 3u);
  // Surrounding spaces are trimmed before the text is stored.
  EXPECT_EQ(msgs[1]["text"], "hello");
  EXPECT_EQ(msgs[1]["name"], "B");
  EXPECT_EQ(msgs[1]["host"], false);
  // Ids count from 1 and a refused message uses none up: B's message follows the throttled one in
  // time, yet has id 2.
  EXPECT_EQ(msgs[1]["id"], 2);
  // The file fields are left out of a plain chat message, not sent empty or as zero, so their
  // presence marks an attachment.
  EXPECT_FALSE(msgs[1].contains("fileID"));
  EXPECT_FALSE(msgs[1].contains("size"));
  EXPECT_EQ(msgs[2]["text"], "later");
  std::string time = msgs[1]["time"];
  EXPECT_EQ(time.back(), 'Z');
  EXPECT_NE(time.find('T'), std::string::npos);
}

TEST_F(RoomFixture, MessageListKeepsTheNewest200) {
  for (int i = 1; i <= 201; ++i) {
    // Without this step the host's own throttle would refuse the second message with 429.
    advance(milliseconds(500));
    ASSERT_EQ(act(host(), {{"action", "chat"}, {"text", "m" + std::to_string(i)}}).status, 200);
  }
  json msgs = state(host())["messages"];
  ASSERT_EQ(msgs.size(), 200u);
  // Message 201 pushed out message 1, so the list runs from id 2 to id 201.
  EXPECT_EQ(msgs.front()["id"], 2);
  advance(milliseconds(500));
  ASSERT_EQ(act(host(), {{"action", "chat"}, {"text", "next"}}).status, 200);
  // Ids go on counting after old messages are dropped. An id is therefore not a position in the
  // list.
  EXPECT_EQ(state(host())["messages"].back()["id"], 202);
  EXPECT_EQ(state(host())["messages"].back()["host"], true);
}

TEST_F(RoomFixture, HostLeaveEndsTheSessionAndGuestLeaveDoesNot) {
  // Atomic, and waited for below, because the end callback need not run on the test's thread or
  // before the response arrives.
  std::atomic<int> ended{0};
  room_->setOnEnd([&] { ++ended; });
  Guest a = admitted("A");
  Guest b = admitted("B");
  ASSERT_EQ(act(a.token, {{"action", "leave"}}).status, 200);
  EXPECT_FALSE(room_->closed());
  EXPECT_EQ(ended, 0);
  ASSERT_EQ(act(host(), {{"action", "leave"}}).status, 200);
  EXPECT_TRUE(test::waitFor([&] { return ended == 1; }));
  EXPECT_TRUE(room_->closed());
  // The member list can still be read after the room closed, and guest A, who left earlier, is now
  // "ended" like the rest.
  for (const auto& m : room_->members()) EXPECT_EQ(m.status, "ended");
  // After the end even an admitted guest's token no longer authenticates.
  EXPECT_FALSE(room_->authenticate(b.token).has_value());
}

TEST_F(RoomFixture, EndClosesThenCallsBackOnce) {
  std::atomic<bool> closedFirst{false};
  std::atomic<int> calls{0};
  room_->setOnEnd([&] {
    // Samples the room from inside the callback, which proves that closed() is already true when
    // the owner is told.
    closedFirst = room_->closed();
    ++calls;
  });
  ASSERT_EQ(act(host(), {{"action", "end"}}).status, 200);
  EXPECT_TRUE(test::waitFor([&] { return closedFirst.load(); }));
  // A room closed already (its tunnel stopped, or it ended) has nothing left to stop.
  room_->end();
  EXPECT_EQ(calls, 1);
}

// Covers an admitted and a pending guest; both become "removed", while the host stays approved and
// the room stays usable.
TEST_F(RoomFixture, RevokeGuestsRemovesEveryGuest) {
  Guest a = admitted("A");
  Guest p = join("P");
  room_->revokeGuests();
  EXPECT_EQ(state(a.token)["self"]["status"], "removed");
  EXPECT_EQ(state(p.token)["self"]["status"], "removed");
  EXPECT_EQ(state(host())["self"]["status"], "approved");
}

// ---- attachments ----

TEST_F(RoomFixture, UploadAndDownload) {
  Guest g = admitted("G");
  std::string bytes = "0123456789abcdef";
  // The header value is percent-decoded first and then cut to its last path element:
  // "../../etc/pass+wd .txt" becomes "pass+wd .txt".
  auto up = upload(g.token, "..%2F..%2Fetc%2Fpass+wd%20.txt", bytes);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, "{}");
  // A finished upload shows up as a message whose text is the file name, and whose fileID is the
  // key for downloading.
  json msg = state(host())["messages"].back();
  EXPECT_EQ(msg["text"], "pass+wd .txt");  // the last path element; '+' stays
  EXPECT_EQ(msg["size"], 16);
  EXPECT_EQ(msg["name"], "G");
  std::string id = msg["fileID"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(room_->attachmentBytes(), 16);

  auto whole = call("GET", "file/" + id, "", host());
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"pass+wd .txt\"");
  EXPECT_EQ(whole.header("Cache-Control"), "private, no-store, no-transform");

  // Range ends are inclusive, so 4-7 of the 16 bytes is four bytes.
  auto part = call("GET", "file/" + id, "", g.token, {"Range: bytes=4-7"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "4567");
  EXPECT_EQ(part.header("Content-Range"), "bytes 4-7/16");
  // A range without a start counts from the end: the last three bytes.
  auto tail = call("GET", "file/" + id, "", g.token, {"Range: bytes=-3"});
  EXPECT_EQ(tail.body, "def");
  // The last valid offset is 15, so a range starting at 16 cannot be satisfied.
  EXPECT_EQ(call("GET", "file/" + id, "", g.token, {"Range: bytes=16-"}).status, 416);
  // Sending the server's own date back means "not changed since", which must give 304 with no
  // body.
  std::string modified(whole.header("Last-Modified"));
  auto cached = call("GET", "file/" + id, "", g.token, {"If-Modified-Since: " + modified});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());

  // An id of the right length that names no file is 404, whereas an existing file asked for by a
  // pending guest is 403.
  EXPECT_EQ(call("GET", "file/" + std::string(32, '0'), "", g.token).status, 404);
  Guest pending = join("P");
  EXPECT_EQ(call("GET", "file/" + id, "", pending.token).status, 403);

  // Names outside the ASCII range are sent in the RFC 8187 form as well.
  ASSERT_EQ(upload(g.token, "r%C3%A9sum%C3%A9.pdf", "x").status, 200);
  std::string id2 = state(host())["messages"].back()["fileID"];
  EXPECT_EQ(call("GET", "file/" + id2, "", g.token).header("Content-Disposition"),
            "attachment; filename=\"r__sum__.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf");
}

TEST_F(RoomFixture, UploadNames) {
  Guest g = admitted("G");
  // Checks run on the decoded name. "a%2F." and "dir%2F" fail because their last elements are "."
  // and empty, "%20" because only a space is left, "a%zz" and "a%2" because the escape is broken,
  // and the last plain name because 241 is one over the limit.
  const std::string bad[] = {"", "%20", ".", "a%2F.", "a%0Ab", "a%00b", "a%zz", "a%2", std::string(241, 'n'),
                             "dir%2F"};
  for (const auto& name : bad) {
    auto r = upload(g.token, name, "x");
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, "Invalid filename\n");
  }
  EXPECT_EQ(upload(g.token, std::string(240, 'n'), "x").status, 200);
  // Only the 240-character name was stored: one file of one byte, with nothing left from the
  // refused names.
  EXPECT_EQ(folderFiles().size(), 1u);
  EXPECT_EQ(room_->attachmentBytes(), 1);
}

TEST_F(RoomFixture, UploadSizeLimit) {
  Guest g = admitted("G");
  std::string exact(static_cast<std::size_t>(kMaxFile), 'z');
  auto ok = upload(g.token, "exact.bin", exact);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(state(g.token)["messages"].back()["size"], kMaxFile);
  // One byte past kMaxFile is the smallest upload that has to be refused.
  exact.push_back('!');
  auto over = upload(g.token, "over.bin", exact);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Files must be 20 MB or smaller\n");
  EXPECT_EQ(folderFiles().size(), 1u);  // nothing of the refused upload stays
  EXPECT_EQ(room_->attachmentBytes(), kMaxFile);

  // A chunked body (no length announced) is cut off at the limit just the same.
  RawConnection c(port());
  c.send("POST " + room_->prefix() + "upload HTTP/1.1\r\nHost: " + room_->address() + "\r\nX-Session-Token: " + g.token +
         "\r\nX-File-Name: chunked.bin\r\nTransfer-Encoding: chunked\r\n\r\n");
  // 21 chunks of 1 MiB make 22,020,096 bytes, above the limit whether 20 MB is read as decimal or
  // binary. The closing zero-length chunk is never sent.
  std::string chunk(1 << 20, 'c');
  char size[16];
  // Chunk sizes are written in hex, here 100000 for 1 MiB.
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  for (int i = 0; i < 21; ++i) c.send(std::string(size) + chunk + "\r\n");
  EXPECT_TRUE(test::waitFor([&] { return room_->attachmentBytes() == kMaxFile && folderFiles().size() == 1; }));
}

TEST_F(RoomFixture, UploadCutOffHalfwayLeavesNothing) {
  Guest g = admitted("G");
  {
    // The inner scope destroys the connection with 500,000 of the announced 1,000,000 bytes sent,
    // which is the cut-off under test.
    RawConnection c(port());
    c.send("POST " + room_->prefix() + "upload HTTP/1.1\r\nHost: " + room_->address() + "\r\nX-Session-Token: " +
           g.token + "\r\nX-File-Name: half.bin\r\nContent-Length: 1000000\r\n\r\n" + std::string(500000, 'h'));
    // A running upload is charged a full kMaxFile, whatever length it announced; the real size
    // counts only once it is finished.
    ASSERT_TRUE(test::waitFor([&] { return room_->attachmentBytes() == kMaxFile && folderFiles().size() == 1; }));
  }
  // Both the reservation and the partial file must go, or broken uploads would use up the room's
  // space.
  EXPECT_TRUE(test::waitFor([&] { return room_->attachmentBytes() == 0 && folderFiles().empty(); }));
  EXPECT_TRUE(state(g.token)["messages"].empty());
}

TEST_F(RoomFixture, UploadReservationsBoundTheRoom) {
  Guest g = admitted("G");
  std::vector<std::unique_ptr<RawConnection>> inFlight;
  // Each upload sends a single byte and stays open, so five reservations of kMaxFile reach the 100
  // MB limit with almost no data on disk.
  for (int i = 0; i < 5; ++i) {
    inFlight.push_back(std::make_unique<RawConnection>(port()));
    inFlight.back()->send("POST " + room_->prefix() + "upload HTTP/1.1\r\nHost: " + room_->address() +
                          "\r\nX-Session-Token: " + g.token + "\r\nX-File-Name: slow" + std::to_string(i) +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n");
  }
  ASSERT_TRUE(test::waitFor([&] { return room_->attachmentBytes() == 5 * kMaxFile; }));
  // Four bytes are refused because the room's whole allowance is reserved, not because of their
  // size.
  auto sixth = upload(g.token, "small.txt", "tiny");
  EXPECT_EQ(sixth.status, 413);
  EXPECT_EQ(sixth.body, "Session file limit reached (100 MB)\n");
  // Destroying the connections aborts the five uploads and gives their reservations back, after
  // which the same small file is accepted.
  inFlight.clear();
  EXPECT_TRUE(test::waitFor([&] { return room_->attachmentBytes() == 0; }));
  EXPECT_EQ(upload(g.token, "small.txt", "tiny").status, 200);
}

TEST_F(RoomFixture, ThirtyTwoFilesPerRoom) {
  Guest g = admitted("G");
  // One byte each, so the number of files stops the next upload and not their total size, though
  // the answer has the same text.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(upload(g.token, "f" + std::to_string(i), "x").status, 200);
  auto r = upload(g.token, "one more", "x");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Session file limit reached (100 MB)\n");
  EXPECT_EQ(folderFiles().size(), 32u);
}

TEST_F(RoomFixture, RemovedUploaderCommitsNothing) {
  Guest g = admitted("G");
  RawConnection c(port());
  c.send("POST " + room_->prefix() + "upload HTTP/1.1\r\nHost: " + room_->address() + "\r\nX-Session-Token: " + g.token +
         "\r\nX-File-Name: late.bin\r\nContent-Length: 10\r\n\r\n12345");
  // The file on disk shows the upload has begun. Removing the guest before that would test only
  // the check at the start of the request.
  ASSERT_TRUE(test::waitFor([&] { return folderFiles().size() == 1; }));
  ASSERT_EQ(act(host(), {{"action", "remove"}, {"member", g.id}}).status, 200);
  // Completes the ten announced bytes. The uploader's standing therefore has to be checked again
  // at the end, when the message would be posted.
  c.send("67890");
  EXPECT_TRUE(test::waitFor([&] { return folderFiles().empty() && room_->attachmentBytes() == 0; }));
  EXPECT_TRUE(state(host())["messages"].empty());
}

}  // namespace
}  // namespace wl::sessions
