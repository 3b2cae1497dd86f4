// Inspecting, staging and reopening shared files, and shares read back from a saved document.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sha256.hpp"
#include "sharing/shared_file.hpp"
#include "support/sandbox.hpp"

namespace wl::sharing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Follows shared files from choice to reopening, using real files in a sandbox. inspectSharedFile
// records what a path leads to, stageFiles does so for a list, and openSharedFile later holds the
// file against that record before it gives out a descriptor. The record also travels as JSON in
// two forms: the catalog, made by converting to ordered_json, and the saved form, written by
// savedShare and read back by restoreFileShare. Error messages are compared word for word, so
// rewording one in the code under test breaks these tests.
TEST(SharedFile, InspectPinsTheFile) {
  test::Sandbox box;
  std::string p = box.write("dir/Photo.JPG", "hello");
  auto f = inspectSharedFile(p);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->id.size(), 32u);
  EXPECT_EQ(f->name, "Photo.JPG");
  EXPECT_EQ(f->size, 5);
  EXPECT_EQ(f->type, "image/jpeg");
  EXPECT_TRUE(f->thumbnail);
  EXPECT_EQ(f->path, fs::canonical(p).string());
  struct ::stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Device and inode together tell a file from another one put under the same name, even when size
  // and time agree.
  EXPECT_EQ(f->identity, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  EXPECT_EQ(f->modNS, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  // The tag is the quoted SHA-256 of "id:size:modNS", here with size 5 for "hello", so a change in
  // any of the three gives a new tag.
  EXPECT_EQ(f->etag, "\"" + sha256Hex(f->id + ":5:" + std::to_string(f->modNS)) + "\"");

  // The same unchanged file staged again gets another id and so another tag.
  auto again = inspectSharedFile(p);
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, f->id);
  EXPECT_NE(again->etag, f->etag);

  // The catalog form leaves out path, identity and modNS, which stay on the sender's side.
  // ordered_json keeps insertion order, so the order of the keys is checked too.
  ordered_json j = *f;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "size", "type", "modified", "thumbnail", "etag"}));
}

TEST(SharedFile, TypesAndThumbnailRule) {
  test::Sandbox box;
  struct Case {
    const char* name;
    std::int64_t size;
    const char* type;
    bool thumbnail;
  } cases[] = {
      {"a.jpeg", kThumbnailSourceLimit, "image/jpeg", true},
      {"b.jpg", kThumbnailSourceLimit + 1, "image/jpeg", false},
      {"c.png", 10, "image/png", true},
      {"d.gif", 10, "image/gif", true},
      {"e.webp", 10, "image/webp", false},
      {"README", 10, "application/octet-stream", false},
      {"notes.txt", 10, "text/plain", false},
  };
  // A name that is not UTF-8 is shown with U+FFFD for each stray byte; the path keeps its bytes.
  std::string latin1 = box.write("caf\xE9 \xC0\xAF.txt", "x");
  auto odd = inspectSharedFile(latin1);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->name, "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ(odd->path, fs::canonical(latin1).string());
  // dump() throws on a string that is not valid UTF-8, so raw bytes from the file name would show
  // up here.
  EXPECT_NO_THROW(ordered_json(*odd).dump());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = box.file(c.name);
    { std::ofstream(p) << ""; }
    // Growing an empty file reaches the size limit without writing image data. The contents are
    // all zero bytes, so type and thumbnail can come only from the name and the size.
    fs::resize_file(p, static_cast<std::uintmax_t>(c.size));
    auto f = inspectSharedFile(p);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->thumbnail, c.thumbnail);
  }
}

TEST(SharedFile, RefusedPaths) {
  test::Sandbox box;
  fs::create_directories(box.file("folder"));
  fs::create_directory_symlink(box.file("folder"), box.file("folder-link"));
  // The link exists but its target does not; the message names the link, which is what the user
  // picked.
  fs::create_symlink(box.file("missing"), box.file("dangling"));
  // A plain open of a pipe for reading waits for a writer, so code that opened it that way would
  // hang here instead of returning an error.
  ASSERT_EQ(::mkfifo(box.file("pipe").c_str(), 0600), 0);
  std::string secret = box.write("secret.txt", "x", 0000);
  const std::pair<std::string, std::string> cases[] = {
      {box.file("folder"), "Choose regular files, not folders or devices"},
      {box.file("folder-link"), "Choose regular files, not folders or devices"},
      {box.file("pipe"), "Choose regular files, not folders or devices"},
      {"/dev/null", "Choose regular files, not folders or devices"},
      {box.file("nothing/here.txt"), "Could not open here.txt"},
      {box.file("dangling"), "Could not open dangling"},
      {"", "Could not open "},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    auto f = inspectSharedFile(path);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, message);
  }
  if (::geteuid() != 0) {  // root reads anything
    auto f = inspectSharedFile(secret);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "Could not read secret.txt");
  }
}

TEST(SharedFile, StagingDropsRepeatsAndCountsFirst) {
  test::Sandbox box;
  std::string a = box.write("a.txt", "a"), b = box.write("b.txt", "b");
  fs::create_symlink(a, box.file("a-link"));
  // Four entries lead to two files: the link resolves to a.txt and the last entry repeats it. The
  // first appearance decides the order.
  auto d = stageFiles({a, b, box.file("a-link"), a}, false);
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_TRUE(*d);
  ASSERT_EQ((*d)->files.size(), 2u);
  EXPECT_EQ((*d)->files[0].name, "a.txt");
  EXPECT_EQ((*d)->files[1].name, "b.txt");
  EXPECT_EQ((*d)->id.size(), 32u);

  // An empty selection is no error: the result succeeds but holds no draft, which is why both
  // levels are tested.
  auto none = stageFiles({}, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // 200 are fine; 201 fail before any is inspected (these do not exist).
  std::vector<std::string> many(200, a);
  auto ok = stageFiles(many, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->files.size(), 1u);
  // All 201 entries are the same path, so the limit is applied to the raw list before repeats are
  // dropped. Otherwise the message would be the one for a file that cannot be opened.
  std::vector<std::string> missing(201, box.file("missing"));
  auto tooMany = stageFiles(missing, false);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message, "Select up to 200 files per share");

  // One bad path fails the whole selection; the good a.txt is not staged alone.
  auto bad = stageFiles({a, box.file("folder-nope")}, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Could not open folder-nope");
}

TEST(SharedFile, ReopenRefusesChangedFiles) {
  test::Sandbox box;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    // Null means that the file must still open.
    const char* message;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, nullptr},
      {"appended", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }, "File changed. Ask the sender to share it again"},
      {"truncated", [](const std::string& p) { fs::resize_file(p, 2); }, "File changed. Ask the sender to share it again"},
      {"touched", [](const std::string& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5)); },
       "File changed. Ask the sender to share it again"},
      {"replaced with the same bytes", [](const std::string& p) {
         // The copy gets the same size and modification time, so only the inode gives it away. It
         // is created while the original still exists, so the two cannot share an inode number.
         std::string copy = p + ".new";
         std::ofstream(copy) << "content";
         fs::last_write_time(copy, fs::last_write_time(p));
         fs::rename(copy, p);
       }, "File changed. Ask the sender to share it again"},
      {"deleted", [](const std::string& p) { fs::remove(p); }, "File is no longer available"},
      {"replaced by a folder", [](const std::string& p) { fs::remove(p); fs::create_directory(p); }, "File is no longer available"},
      {"replaced by a link to itself elsewhere", [](const std::string& p) {
         // The link leads to the very same inode, with size and time unchanged. The refusal
         // therefore has to come from the path now being a link, not from comparing the record.
         fs::rename(p, p + ".moved");
         fs::create_symlink(p + ".moved", p);
       }, "File is no longer available"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a file of its own, because the changes may delete or replace it.
    std::string p = box.write("f" + std::to_string(n++) + ".txt", "content");
    auto f = inspectSharedFile(p);
    ASSERT_TRUE(f);
    c.change(p);
    auto opened = openSharedFile(*f);
    if (c.message == nullptr) {
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_GE(opened->fd(), 0);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message, c.message);
    }
  }
}

TEST(SharedFile, LocalTimestamps) {
  // The result depends on the time zone of the whole process, so TZ is put back at the end. Every
  // change of TZ is followed by tzset, which makes the C library read it again.
  std::string previous = std::getenv("TZ") ? std::getenv("TZ") : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(localTimestamp(0), "1970-01-01T00:00:00Z");
  // Trailing zeros of the fraction are dropped: 120,000,000 ns is written .12, a single nanosecond
  // needs all nine digits, and a zero fraction leaves out the point as well.
  EXPECT_EQ(localTimestamp(1'500'000'000'120'000'000), "2017-07-14T02:40:00.12Z");
  EXPECT_EQ(localTimestamp(1'500'000'000'000'000'001), "2017-07-14T02:40:00.000000001Z");
  ::setenv("TZ", "UTC-5:30", 1);  // POSIX offsets are west-positive: this is +05:30
  ::tzset();
  EXPECT_EQ(localTimestamp(0), "1970-01-01T05:30:00+05:30");
  ::setenv("TZ", "UTC3", 1);
  ::tzset();
  // UTC3 lies three hours west, so the epoch falls on the evening before, at 21:00.
  EXPECT_EQ(localTimestamp(0), "1969-12-31T21:00:00-03:00");
  if (previous.empty()) ::unsetenv("TZ");
  else ::setenv("TZ", previous.c_str(), 1);
  ::tzset();
}

// The keys stand in the order savedShare must write them, because the round trip compares dumped
// text.
ordered_json savedFile(std::string id) {
  return {{"identity", "1:2"}, {"id", id},         {"path", "/tmp/a.txt"}, {"name", "a.txt"}, {"size", 3},
          {"type", "text/plain"}, {"modNS", 42}, {"thumbnail", false},    {"etag", "\"t\""}};
}

TEST(SharedFile, SavedShareRoundTrip) {
  FileShare s{false, "Holiday", {}, std::string(64, 'a')};
  SharedFile f{std::string(32, 'b'), "a.txt", 3, "text/plain", false, "\"t\"", "/tmp/a.txt", 42, "1:2"};
  s.files.push_back(f);
  ordered_json saved = savedShare(s);
  // A share that is not for video is saved without a "video" key; when the flag is set, the key
  // comes first.
  EXPECT_EQ(saved.dump(), ordered_json({{"title", "Holiday"}, {"secret", s.secret}, {"files", {savedFile(f.id)}}}).dump());
  // Dumping and parsing again mimics a document read from disk, where the key order of
  // ordered_json is lost.
  auto back = restoreFileShare(json::parse(saved.dump()));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->secret, s.secret);
  ASSERT_EQ((*back)->files.size(), 1u);
  EXPECT_EQ((*back)->files[0].identity, "1:2");
  EXPECT_EQ((*back)->files[0].modNS, 42);
  EXPECT_EQ(ordered_json(**back).dump(), ordered_json(s).dump());  // the catalog has no secret
  EXPECT_EQ(ordered_json(s).dump().find(s.secret), std::string::npos);

  s.video = true;
  EXPECT_TRUE(savedShare(s).begin().key() == "video");
  // A null document means that nothing was shared: success without a share, unlike the empty array
  // below, which is an error.
  auto none = restoreFileShare(json());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(SharedFile, RestoreChecks) {
  // The default secret is upper-case, and the shares accepted at the end use it, so hex digits of
  // either case pass.
  auto share = [](json files, std::string secret = std::string(64, 'A')) {
    return json{{"title", "t"}, {"secret", secret}, {"files", files}};
  };
  std::string id1(32, 'c'), id2(32, 'd');
  // Changes one field of an otherwise valid file, so a refusal can only be due to that field.
  auto with = [&](const char* key, json value) {
    json f = json::parse(savedFile(id1).dump());
    f[key] = value;
    return share(json::array({f}));
  };
  // The message depends on the level of the fault: the share itself (secret, number of files), one
  // file in it (a bad field or a repeated id), or JSON of the wrong type, such as a size given as
  // text.
  const std::pair<json, const char*> cases[] = {
      {share(json::array({json::parse(savedFile(id1).dump())}), std::string(63, 'a')), "Invalid saved file share"},
      {share(json::array({json::parse(savedFile(id1).dump())}), std::string(64, 'g')), "Invalid saved file share"},
      {share(json::array()), "Invalid saved file share"},
      {share(json::array({json::parse(savedFile(id1).dump()), json::parse(savedFile(id1).dump())})), "Invalid saved shared file"},
      {with("id", std::string(31, 'c')), "Invalid saved shared file"},
      {with("path", "relative/a.txt"), "Invalid saved shared file"},
      {with("size", -1), "Invalid saved shared file"},
      {with("etag", ""), "Invalid saved shared file"},
      {with("identity", ""), "Invalid saved shared file"},
      {with("size", "3"), "Saved tunnel data could not be read"},
      {json::array(), "Saved tunnel data could not be read"},
  };
  for (const auto& [doc, message] : cases) {
    SCOPED_TRACE(doc.dump());
    auto r = restoreFileShare(doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
  }
  json many = json::array();
  for (int i = 0; i < 201; ++i) {
    // Room for 32 hex digits and the terminator. Counting up keeps the ids distinct, so the check
    // for repeated ids cannot fire before the limit of 200 does.
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    many.push_back(json::parse(savedFile(id).dump()));
  }
  EXPECT_EQ(restoreFileShare(share(many)).error().message, "Invalid saved file share");
  // Taking one away leaves exactly 200, which is still accepted.
  many.erase(many.begin());
  EXPECT_TRUE(restoreFileShare(share(many)));
  EXPECT_TRUE(restoreFileShare(share(json::array({json::parse(savedFile(id1).dump()), json::parse(savedFile(id2).dump())}))));
}

}  // namespace
}  // namespace wl::sharing
