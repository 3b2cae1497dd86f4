// Video collections end to end: the real binary stages videos, publishes them as a quick tunnel
// with the fake connector and prepares them with Debian's ffmpeg; visitors play through the fake
// edge and the gateway, and the dashboard's state shows each video's preparation. A saved
// collection survives a restart in the real Secret Service.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/share_fixture.hpp"

namespace wl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::waitFor;

// The first test follows one collection from staging to deletion, and SavedVideoTest below reuses
// these helpers across a restart.
class VideoTest : public test::ShareFixture {
 protected:
  VideoTest() : ShareFixture(true) {}

  // Counts entries directly in the sandbox's tmp folder by name prefix. The folder must exist,
  // because directory_iterator throws otherwise.
  int workingFolders() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(box_.file("tmp")))
      if (e.path().filename().string().starts_with("wayloft-video-")) ++n;
    return n;
  }

  // Encodes a two-second 320x240 test picture with a tone, as H.264 plus the given audio codec. A
  // failed ffmpeg run marks the test as failed but still returns the path, so later failures may
  // only follow from this one.
  std::string makeVideo(const std::string& name, const std::string& audio = "aac") {
    fs::create_directories(box_.file("home"));
    std::string path = box_.file("home/" + name);
    auto run = runCaptured({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i", "sine=duration=2", "-c:v",
                            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", audio, path},
                           std::chrono::seconds(60));
    EXPECT_TRUE(run && run->status.success()) << (run ? run->output : run.error().message);
    return path;
  }

  // Polls the tunnel until every listed video is ready. A missing videoStatus means "not yet", but
  // an empty list counts as ready, so the number of videos has to be checked separately. A video
  // stuck in another status uses up the full 60 seconds.
  bool allReady(const std::string& id) {
    return waitFor(
        [&] {
          json t = tunnel(id);
          if (!t.contains("videoStatus")) return false;
          for (const auto& v : t["videoStatus"])
            if (v["status"] != "ready") return false;
          return true;
        },
        std::chrono::seconds(60));
  }
};

TEST_F(VideoTest, CollectionIsPreparedAndPlayedThroughTheTunnel) {
  // The two videos differ only in their audio codec. The AAC one is expected to be playable
  // directly, the AC-3 one only through its prepared version.
  std::string direct = makeVideo("beach.mp4"), other = makeVideo("dune.mp4", "ac3");
  json draft = stage({direct, other});
  EXPECT_EQ(draft["video"], true);
  // A video selection is not a file selection.
  auto wrongKind = api("POST", "/api/files/create", {{"draftID", draft["id"]}, {"fileIDs", {draft["files"][0]["id"]}}});
  EXPECT_EQ(wrongKind.body, "Choose your files again; the selection has expired\n");

  json t = create(draft, allFiles(draft));
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t["name"], "Video collection");
  EXPECT_EQ(t["share"]["video"], true);
  std::string id = t["id"];
  ASSERT_TRUE(allReady(id)) << tunnel(id).dump();
  json shown = tunnel(id);
  // The ordered parser is needed because plain json sorts its keys, so begin() would not show
  // which key was sent first.
  auto wire = nlohmann::ordered_json::parse(api("GET", "/api/state").body);
  for (const auto& each : wire["tunnels"])
    if (each["id"] == id) {
      EXPECT_EQ(each.begin().key(), "videoStatus");
    }
  ASSERT_EQ(shown["videoStatus"].size(), 2u);
  json v0 = shown["videoStatus"][0], v1 = shown["videoStatus"][1];
  EXPECT_EQ(v0["name"], "beach.mp4");
  EXPECT_EQ(v0["direct"], true);
  EXPECT_EQ(v1["direct"], false);
  // The source is 240 pixels high, so 240 is the one quality expected.
  EXPECT_EQ(v1["qualities"], json::array({240}));
  EXPECT_EQ(v1["detail"], "Ready");

  ASSERT_TRUE(waitStatus(id, "Connected"));
  std::string prefix = prefixOf(id);
  json record = connectorRecord(id);
  ASSERT_FALSE(record.is_null());
  auto catalog = visit(record, prefix + "catalog");
  ASSERT_EQ(catalog.status, 200);
  json c = json::parse(catalog.body);
  EXPECT_EQ(c["title"], "Video collection");
  // Compares the whole list, so visitors and the dashboard must be given the same fields and
  // values for each video.
  EXPECT_EQ(c["videos"], shown["videoStatus"]);
  std::string v1id = v1["id"];
  auto master = visit(record, prefix + "media/" + v1id + "/master.m3u8");
  EXPECT_EQ(master.status, 200);
  EXPECT_EQ(master.header("Content-Type"), "application/vnd.apple.mpegurl");
  auto segment = visit(record, prefix + "media/" + v1id + "/240/segment-000000.ts");
  EXPECT_EQ(segment.status, 200);
  EXPECT_EQ(segment.body.substr(0, 1), "G");  // MPEG-TS sync byte 0x47
  // The range 0-9 includes both ends, hence ten bytes and a partial answer.
  auto original = visit(record, prefix + "media/" + v0["id"].get<std::string>() + "/original.mp4", {"Range: bytes=0-9"});
  EXPECT_EQ(original.status, 206);
  EXPECT_EQ(original.body.size(), 10u);
  // A video that is not direct offers no original, and the file route does not serve a video's id.
  EXPECT_EQ(visit(record, prefix + "media/" + v1id + "/original.mp4").status, 404);
  EXPECT_EQ(visit(record, prefix + "file/" + v1id).status, 404);

  // Stopping deletes everything prepared.
  EXPECT_EQ(workingFolders(), 1);
  api("POST", "/api/stop?id=" + id);
  ASSERT_TRUE(waitStatus(id, "Stopped"));
  // Polled, because the status may turn to Stopped before the folder is gone.
  EXPECT_TRUE(waitFor([&] { return workingFolders() == 0; }));

  // The chooser route of videos answers as the one of files does without a desktop.
  auto pick = api("POST", "/api/video/pick");
  EXPECT_EQ(pick.status, 400);
  EXPECT_EQ(pick.body, "No desktop file chooser is available\n");
}

using SavedVideoTest = test::SavedShares<VideoTest>;

TEST_F(SavedVideoTest, CollectionSurvivesARestartAndIsPreparedAgain) {
  json draft = stage({makeVideo("kept.mp4")});
  json t = create(draft, allFiles(draft), {{"name", "Kept videos"}});
  std::string id = t["id"];
  std::string saved = storedItem();
  ASSERT_FALSE(saved.empty());
  // Parsed in order again, so that begin() is the first key as stored.
  auto share = nlohmann::ordered_json::parse(saved)["tunnels"][0]["share"];
  EXPECT_EQ(share.begin().key(), "video");
  EXPECT_EQ(share["video"], true);
  EXPECT_EQ(share["title"], "Kept videos");
  // Waiting for the preparation first makes the later count of zero working folders meaningful.
  ASSERT_TRUE(allReady(id));
  std::string prefix = prefixOf(id);

  app_->signal(SIGTERM);
  ASSERT_TRUE(app_->waitFor(std::chrono::seconds(30))) << app_->output();
  EXPECT_EQ(workingFolders(), 0);  // removed before the program ended
  start();
  json restored = tunnel(id);
  EXPECT_EQ(restored["status"], "Stopped");
  EXPECT_EQ(restored["share"], t["share"]);
  EXPECT_FALSE(restored.contains("videoStatus"));  // nothing prepared survives a restart

  // A restored collection stays stopped until asked to run, so its videos are prepared again only
  // from here.
  ASSERT_EQ(api("POST", "/api/restart?id=" + id).body, "{}");
  ASSERT_TRUE(allReady(id));
  ASSERT_TRUE(waitStatus(id, "Connected"));
  // The path prefix taken before the shutdown must still lead visitors to the collection.
  EXPECT_EQ(prefixOf(id), prefix);
  auto catalog = visit(connectorRecord(id), prefix + "catalog");
  EXPECT_EQ(json::parse(catalog.body)["title"], "Kept videos");
}

}  // namespace
}  // namespace wl
