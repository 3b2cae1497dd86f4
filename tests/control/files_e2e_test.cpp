// File shares end to end: the real binary stages files through the control API, publishes them
// as a quick tunnel with the fake connector, and visitors download through the fake edge and the
// gateway. Saved shares survive a restart in the real Secret Service.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/share_fixture.hpp"

namespace wl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::waitFor;

class FilesTest : public test::ShareFixture {
 protected:
  FilesTest() : ShareFixture(false) {}
};

TEST_F(FilesTest, StageCreateAndDownloadThroughTheTunnel) {
  std::string a = box_.write("home/report.txt", "the quarterly report");
  std::string b = box_.write("home/other.bin", std::string(5 * 1024 * 1024 + 3, 'z'));
  json draft = stage({a, b, a});
  ASSERT_EQ(draft["id"].get<std::string>().size(), 32u);
  ASSERT_EQ(draft["files"].size(), 2u);
  EXPECT_FALSE(draft.contains("video"));
  EXPECT_EQ(draft["files"][0]["name"], "report.txt");
  EXPECT_EQ(draft["files"][0]["type"], "text/plain");
  EXPECT_FALSE(draft["files"][0].contains("path")) << "paths never leave the program";

  std::string chosen = draft["files"][1]["id"];
  json t = create(draft, {chosen});
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t["name"], "Shared files");
  EXPECT_EQ(t["share"]["title"], "Shared files");
  ASSERT_EQ(t["share"]["files"].size(), 1u);
  EXPECT_EQ(t["share"]["files"][0]["id"], chosen);
  EXPECT_FALSE(t["share"].contains("secret"));
  EXPECT_TRUE(t["target"].get<std::string>().starts_with("http://127.0.0.1:")) << t["target"];
  std::string id = t["id"];
  ASSERT_TRUE(waitStatus(id, "Connected"));
  std::string prefix = prefixOf(id);
  ASSERT_EQ(prefix.size(), 3 + 64 + 1u) << prefix;
  EXPECT_TRUE(tunnel(id)["url"].get<std::string>().ends_with(".trycloudflare.com" + prefix));

  // A visitor through the edge and the gateway.
  json record = connectorRecord(id);
  ASSERT_FALSE(record.is_null());
  auto page = visit(record, prefix);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  auto catalog = visit(record, prefix + "catalog");
  ASSERT_EQ(catalog.status, 200);
  EXPECT_EQ(json::parse(catalog.body), t["share"]);
  auto whole = visit(record, prefix + "file/" + chosen);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 5u * 1024 * 1024 + 3);
  std::string etag = draft["files"][1]["etag"];
  EXPECT_EQ(whole.header("ETag"), etag);
  auto piece = visit(record, prefix + "file/" + chosen, {"Range: bytes=4194304-5242882", "If-Match: " + etag});
  EXPECT_EQ(piece.status, 206);
  EXPECT_EQ(piece.header("Content-Range"), "bytes 4194304-5242882/5242883");
  EXPECT_EQ(piece.body.size(), 1048579u);
  EXPECT_EQ(visit(record, prefix + "file/" + draft["files"][0]["id"].get<std::string>()).status, 404) << "not chosen";
  EXPECT_EQ(visit(record, "/").status, 404);

  // The draft is used up; a file changed while stopped makes the next start fail, naming it.
  auto again = api("POST", "/api/files/create", {{"draftID", draft["id"]}, {"fileIDs", {chosen}}});
  EXPECT_EQ(again.body, "Choose your files again; the selection has expired\n");
  api("POST", "/api/stop?id=" + id);
  ASSERT_TRUE(waitStatus(id, "Stopped"));
  EXPECT_EQ(tunnel(id)["url"], "");
  std::ofstream(b, std::ios::app) << "x";
  auto restart = api("POST", "/api/restart?id=" + id);
  EXPECT_EQ(restart.status, 400);
  EXPECT_EQ(restart.body, "other.bin: File changed. Ask the sender to share it again\n");
  EXPECT_EQ(tunnel(id)["status"], "Stopped");
}

TEST_F(FilesTest, StagingAndCreationRefusals) {
  std::string a = box_.write("home/a.txt", "a");
  fs::create_directories(box_.file("home/folder"));
  fs::create_directory_symlink(box_.file("home/folder"), box_.file("home/folder-link"));
  std::vector<std::string> many(201, a);
  const std::pair<json, std::string> stages[] = {
      {{{"paths", many}}, "Select up to 200 files per share\n"},
      {{{"paths", {box_.file("home/folder-link")}}}, "Choose regular files, not folders or devices\n"},
      {{{"paths", {"/dev/null"}}}, "Choose regular files, not folders or devices\n"},
      {{{"paths", {box_.file("home/missing.txt")}}}, "Could not open missing.txt\n"},
      {{{"paths", "not a list"}}, "Invalid file selection\n"},
  };
  for (const auto& [body, message] : stages) {
    SCOPED_TRACE(body.dump().substr(0, 120));
    auto res = api("POST", "/api/files/stage", body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, message);
  }
  auto none = api("POST", "/api/files/stage", {{"paths", json::array()}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(json::parse(none.body), nullptr);

  json draft = stage({a});
  std::string fileID = draft["files"][0]["id"];
  json video = json::parse(api("POST", "/api/files/stage", {{"paths", {a}}, {"video", true}}).body);
  EXPECT_EQ(video["video"], true);
  const std::pair<json, std::string> creates[] = {
      {{{"draftID", draft["id"]}, {"fileIDs", {fileID, std::string(32, 'e')}}}, "Choose at least one file from your selection\n"},
      {{{"draftID", draft["id"]}, {"fileIDs", json::array()}}, "Choose at least one file from your selection\n"},
      {{{"draftID", std::string(32, '0')}, {"fileIDs", {fileID}}}, "Choose your files again; the selection has expired\n"},
      {{{"draftID", video["id"]}, {"fileIDs", {video["files"][0]["id"]}}}, "Choose your files again; the selection has expired\n"},
      {{{"draftID", draft["id"]}, {"fileIDs", {fileID}}, {"name", std::string(81, 'n')}}, "Share name must be 80 characters or fewer\n"},
      {{{"draftID", draft["id"]}, {"fileIDs", {fileID}}, {"mode", "carrier pigeon"}}, "Unknown tunnel type\n"},
      {{{"draftID", draft["id"]}, {"fileIDs", fileID}}, "Invalid file share\n"},
  };
  for (const auto& [body, message] : creates) {
    SCOPED_TRACE(body.dump());
    auto res = api("POST", "/api/files/create", body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, message);
  }
  // The failures left the draft in place.
  json t = create(draft, {fileID}, {{"name", "  Holiday  "}});
  EXPECT_EQ(t["name"], "Holiday");
  EXPECT_EQ(t["share"]["title"], "Holiday");

  auto pick = api("POST", "/api/files/pick");
  EXPECT_EQ(pick.status, 400);
  EXPECT_EQ(pick.body, "No desktop file chooser is available\n");
}

TEST_F(FilesTest, BrowseFolders) {
  box_.write("home/b.txt", "bb");
  box_.write("home/A.txt", "a");
  box_.write("home/.hidden", "h");
  fs::create_directories(box_.file("home/zeta"));
  fs::create_directories(box_.file("home/Alpha"));
  fs::create_directories(box_.file("home/.config"));
  fs::create_symlink(box_.file("home/zeta"), box_.file("home/link-to-zeta"));
  fs::create_symlink(box_.file("home/gone"), box_.file("home/dangling"));

  auto res = api("GET", "/api/files/browse");
  ASSERT_EQ(res.status, 200) << res.body;
  json listing = json::parse(res.body);
  EXPECT_EQ(listing["path"], fs::canonical(home()).string());
  EXPECT_EQ(listing["parent"], fs::canonical(home()).parent_path().string());
  std::vector<std::string> names;
  for (const auto& e : listing["entries"]) names.push_back(e["name"].get<std::string>() + ":" + e["kind"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha:folder", "link-to-zeta:folder", "zeta:folder", "A.txt:file", "b.txt:file"}));
  EXPECT_EQ(listing["entries"][4]["size"], 2);
  EXPECT_TRUE(listing["entries"][4]["modified"].is_string());

  auto hidden = json::parse(api("GET", "/api/files/browse?hidden=1&path=" + home()).body);
  EXPECT_EQ(hidden["entries"].size(), 7u);
  EXPECT_EQ(hidden["entries"][0]["name"], ".config");

  auto root = json::parse(api("GET", "/api/files/browse?path=/").body);
  EXPECT_EQ(root["path"], "/");
  EXPECT_TRUE(root["parent"].is_null());

  const std::pair<std::string, std::string> refusals[] = {
      {home() + "/b.txt", "This is not a folder\n"},
      {home() + "/nowhere", "This folder does not exist\n"},
      {"relative/path", "Choose a folder by its full path\n"},
      {"/dev/null", "This is not a folder\n"},
  };
  for (const auto& [path, message] : refusals) {
    SCOPED_TRACE(path);
    auto r = api("GET", "/api/files/browse?path=" + path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, message);
  }
  if (::geteuid() != 0) {  // root reads any folder
    fs::create_directories(box_.file("home/locked"));
    ::chmod(box_.file("home/locked").c_str(), 0);
    auto r = api("GET", "/api/files/browse?path=" + box_.file("home/locked"));
    EXPECT_EQ(r.body, "This folder cannot be read\n");
    ::chmod(box_.file("home/locked").c_str(), 0755);
  }
  // Like every API route, it needs the token.
  http::ClientRequest bare;
  bare.url = "http://" + app_->address() + "/api/files/browse";
  auto refused = http::Client().send(bare);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

using SavedSharesTest = test::SavedShares<FilesTest>;

TEST_F(SavedSharesTest, ShareSurvivesARestartAndIsCheckedAtItsStart) {
  std::string a = box_.write("home/keep.txt", "kept");
  json draft = stage({a});
  json t = create(draft, {draft["files"][0]["id"]}, {{"name", "Kept"}});
  std::string id = t["id"];
  std::string saved = storedItem();
  ASSERT_FALSE(saved.empty());
  auto doc = nlohmann::ordered_json::parse(saved);
  auto share = doc["tunnels"][0]["share"];
  EXPECT_EQ(share["title"], "Kept");
  EXPECT_EQ(share["secret"].get<std::string>().size(), 64u);
  EXPECT_EQ(share["files"][0]["path"], fs::canonical(a).string());
  EXPECT_EQ(doc["tunnels"][0].begin().key(), "share");
  std::string prefix = prefixOf(id);

  restartApp();
  json restored = tunnel(id);
  EXPECT_EQ(restored["status"], "Stopped");
  EXPECT_EQ(restored["share"], t["share"]);

  ASSERT_EQ(api("POST", "/api/restart?id=" + id).body, "{}");
  ASSERT_TRUE(waitStatus(id, "Connected"));
  EXPECT_EQ(prefixOf(id), prefix) << "the secret is kept";
  json record = connectorRecord(id);
  EXPECT_EQ(visit(record, prefix + "file/" + draft["files"][0]["id"].get<std::string>()).body, "kept");
  api("POST", "/api/stop?id=" + id);
  ASSERT_TRUE(waitStatus(id, "Stopped"));

  // Replaced while the program was off: restored all the same, refused at its start.
  app_->signal(SIGTERM);
  ASSERT_TRUE(app_->waitFor(std::chrono::seconds(30))) << app_->output();
  fs::remove(a);
  std::ofstream(a) << "kept";
  start();
  EXPECT_EQ(tunnel(id)["status"], "Stopped");
  EXPECT_EQ(api("POST", "/api/restart?id=" + id).body, "keep.txt: File changed. Ask the sender to share it again\n");
}

}  // namespace
}  // namespace wl
