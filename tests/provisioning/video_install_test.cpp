/*
 * Tests the installer that fetches ffmpeg, ffprobe and two text files as one set from a local web
 * service. serve() compresses the fixture's contents, describes them with true digests and lets a
 * callback spoil assets or routes before they go live. The background tests start an installation
 * and poll videoToolsState(), whereas the failure table calls installVideoTools() directly to get
 * its Status. Failures must leave an earlier tool folder untouched, and the last test covers where
 * tools are searched for.
 */
#include "provisioning/video_install.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "core/sha256.hpp"
#include "provisioning/archives.hpp"
#include "provisioning/web_service.hpp"

namespace wl::provisioning {
namespace {

using nlohmann::json;
using test::kVideoDownloads;
using test::kVideoReleasePath;
using test::readFile;
using test::Sandbox;
using test::webService;

namespace fs = std::filesystem;

#if defined(__aarch64__)
// Spelled out here and not derived from videoAssetName(), so that the name test is an independent
// check.
constexpr const char* kPlatform = "linux-arm64";
#else
constexpr const char* kPlatform = "linux-x64";
#endif

// The complete set: serve() publishes one asset for each, and a release without the README is
// refused.
const char* const kFiles[] = {"ffmpeg", "ffprobe", "LICENSE", "README"};

// Yields a runnable script, because the installer executes the downloaded programs to test them.
// It ends with a newline so that a caller can append a further command such as "exit 1".
std::string program(const std::string& name, const std::string& tag) {
  return "#!/bin/sh\necho '" + name + " version " + tag + " Copyright (c) the FFmpeg developers'\n";
}

class VideoInstallTest : public ::testing::Test {
 public:
  // The failure table also calls this directly between rows, to restore contents that a row has
  // changed.
  void SetUp() override {
    webService();
    ::setenv("XDG_CONFIG_HOME", box.file("config").c_str(), 1);
    contents = {{"ffmpeg", program("ffmpeg", "6.1-static")},
                {"ffprobe", program("ffprobe", "6.1-static")},
                {"LICENSE", "GPL version 3\n"},
                {"README", "static builds\n"}};
  }

  std::string tools() const { return box.file("config/Wayloft/video-tools"); }
  // Static so that lambdas without captures can use it in the tests.
  static std::string downloadPath(const std::string& asset) { return std::string(kVideoDownloads) + "b6.1/" + asset; }

  // One asset per installed file, gzip-compressed from `contents`, with true digests; `edit` may
  // change the assets and routes before they are served.
  void serve(const std::function<void(json& assets, json& routes)>& edit = nullptr) {
    json assets = json::array();
    json routes = json::object();
    for (const char* f : kFiles) {
      std::string asset = videoAssetName(f);
      std::string file = box.file("served-" + asset);
      test::writeGzip(file, contents[f]);
      // The digest covers the compressed file, since those are the bytes that travel; the contents
      // are unpacked only afterwards.
      assets.push_back({{"name", asset},
                        {"browser_download_url", webService().url(downloadPath(asset))},
                        {"digest", "sha256:" + sha256Hex(readFile(file))}});
      routes[downloadPath(asset)] = {{"file", file}};
    }
    // Has to come before the release route is built, because that route takes in the assets as
    // edited. A release route set by `edit` would be overwritten.
    if (edit) edit(assets, routes);
    routes[kVideoReleasePath] = {{"json", {{"assets", assets}}}};
    webService().setRoutes(routes);
  }

  // Returns a reference into the array, so assignments change what will be served. A name that is
  // not listed throws, which keeps a mistyped row from passing unnoticed.
  json& assetNamed(json& assets, const std::string& file) {
    for (auto& a : assets) {
      if (a["name"] == videoAssetName(file)) return a;
    }
    throw std::runtime_error("no asset");
  }

  // A previous, broken installation that a failed one must leave as it is.
  void installBroken() { box.write("config/Wayloft/video-tools/ffmpeg", "#!/bin/sh\nexit 1\n", 0700); }
  void expectBrokenKept() {
    // The exact listing also shows that no other file of the new set slipped in.
    EXPECT_EQ(test::folderNames(tools()), std::vector<std::string>{"ffmpeg"});
    EXPECT_EQ(readFile(tools() + "/ffmpeg"), "#!/bin/sh\nexit 1\n");
  }

  Sandbox box;
  std::map<std::string, std::string> contents;
};

TEST(VideoAssetName, ForThisPlatform) {
  // Programs put the platform after the name and texts put it in front: "ffmpeg-linux-x64.gz" but
  // "linux-x64.LICENSE.gz" on x64.
  EXPECT_EQ(videoAssetName("ffmpeg"), std::string("ffmpeg-") + kPlatform + ".gz");
  EXPECT_EQ(videoAssetName("ffprobe"), std::string("ffprobe-") + kPlatform + ".gz");
  EXPECT_EQ(videoAssetName("LICENSE"), std::string(kPlatform) + ".LICENSE.gz");
  EXPECT_EQ(videoAssetName("README"), std::string(kPlatform) + ".README.gz");
}

TEST_F(VideoInstallTest, BackgroundInstallationReplacesABrokenSet) {
  installBroken();
  // The delay keeps the installation running while the state is read and the second start is
  // tried.
  serve([](json&, json& routes) { routes[downloadPath(videoAssetName("ffmpeg"))]["delayMs"] = 400; });
  int lookups = webService().hits(kVideoReleasePath);
  startVideoInstall();
  // Read straight after the start, so the installing flag must already be set when
  // startVideoInstall() returns, not once its work gets going.
  VideoToolsState during = videoToolsState();
  EXPECT_TRUE(during.installing);
  EXPECT_EQ(during.error, "");
  startVideoInstall();  // no effect while one runs
  ASSERT_TRUE(test::waitFor([] { return !videoToolsState().installing; }, std::chrono::seconds(30)));

  VideoToolsState after = videoToolsState();
  EXPECT_EQ(after.error, "");
  // A single further lookup proves that the second start did not launch or queue another
  // installation.
  EXPECT_EQ(webService().hits(kVideoReleasePath), lookups + 1);
  // Capitals sort before lower-case letters. The exact list also excludes staged leftovers.
  EXPECT_EQ(test::folderNames(tools()), (std::vector<std::string>{"LICENSE", "README", "ffmpeg", "ffprobe"}));
  for (const char* f : kFiles) EXPECT_EQ(readFile(tools() + "/" + f), contents[f]) << f;
  EXPECT_EQ(test::fileMode(tools() + "/ffmpeg"), 0700u);
  EXPECT_EQ(test::fileMode(tools() + "/ffprobe"), 0700u);
  EXPECT_EQ(test::fileMode(tools() + "/LICENSE"), 0600u);
  EXPECT_EQ(test::fileMode(tools() + "/README"), 0600u);
  EXPECT_EQ(videoTool("ffmpeg"), tools() + "/ffmpeg");
  EXPECT_EQ(videoTool("ffprobe"), tools() + "/ffprobe");
  EXPECT_TRUE(after.installed);
}

TEST_F(VideoInstallTest, AFailedInstallationReportsItsErrorUntilTheNextStart) {
  webService().setRoutes({{kVideoReleasePath, {{"status", 503}}}});
  startVideoInstall();
  ASSERT_TRUE(test::waitFor([] { return !videoToolsState().installing; }));
  EXPECT_EQ(videoToolsState().error, "Encoder release lookup failed: 503 Service Unavailable");
  // Tools found elsewhere on the machine count as installed too, so that value is computed and not
  // fixed.
  EXPECT_EQ(toJson(videoToolsState()).dump(),
            R"({"installed":)" + std::string(videoToolsReady() ? "true" : "false") +
                R"(,"installing":false,"error":"Encoder release lookup failed: 503 Service Unavailable"})");

  // The delay makes the next state check fall within the running installation, so an empty error
  // there comes from the start and not from the later success.
  serve([](json&, json& routes) { routes[downloadPath(videoAssetName("ffmpeg"))]["delayMs"] = 300; });
  startVideoInstall();
  EXPECT_EQ(videoToolsState().error, "");  // starting clears the old error
  ASSERT_TRUE(test::waitFor([] { return !videoToolsState().installing; }, std::chrono::seconds(30)));
  EXPECT_EQ(videoToolsState().error, "");
}

struct FailureCase {
  const char* name;
  std::function<void(VideoInstallTest&)> setUp;
  std::string message;  // "…" at its end: the message starts with the rest
};

// Turns a change of assets and routes into a row's setUp. Capturing by reference is fine inside,
// because serve() calls the lambda before it returns.
std::function<void(VideoInstallTest&)> edit(std::function<void(VideoInstallTest&, json& assets, json& routes)> f) {
  return [f](VideoInstallTest& t) { t.serve([&](json& a, json& r) { f(t, a, r); }); };
}

TEST_F(VideoInstallTest, EachFailureHasItsMessageAndKeepsThePreviousTools) {
  const std::string host = "127.0.0.1:" + std::to_string(webService().port());
  const std::vector<FailureCase> cases = {
      {"release refused", [](VideoInstallTest&) { webService().setRoutes({{kVideoReleasePath, {{"status", 500}}}}); },
       "Encoder release lookup failed: 500 Internal Server Error"},
      {"release unreachable", [](VideoInstallTest&) { webService().setRoutes({{kVideoReleasePath, {{"drop", true}}}}); },
       "Request to " + host + " failed: Empty reply from server"},
      {"release junk", [](VideoInstallTest&) { webService().setRoutes({{kVideoReleasePath, {{"body", "]["}}}}); },
       "Release description is not valid JSON"},
      {"no digest", edit([](VideoInstallTest& t, json& a, json&) { t.assetNamed(a, "ffprobe").erase("digest"); }),
       "Encoder release lacks a verified checksum"},
      {"another algorithm",
       edit([](VideoInstallTest& t, json& a, json&) { t.assetNamed(a, "LICENSE")["digest"] = "md5:0123"; }),
       "Encoder release lacks a verified checksum"},
      {"download outside the prefix",
       edit([](VideoInstallTest& t, json& a, json&) {
         // The host is the right one; the path alone makes the address unacceptable.
         t.assetNamed(a, "ffmpeg")["browser_download_url"] = webService().url("/elsewhere/ffmpeg.gz");
       }),
       "Encoder release lacks a verified checksum"},
      {"download refused",
       edit([](VideoInstallTest&, json&, json& r) { r[downloadPath(videoAssetName("README"))] = {{"status", 403}}; }),
       "Encoder download failed: 403 Forbidden"},
      {"wrong digest",
       edit([](VideoInstallTest& t, json& a, json&) {
         // A well-formed digest of other bytes, so the row gets past the digest check and fails
         // after the download.
         t.assetNamed(a, "ffprobe")["digest"] = "sha256:" + sha256Hex("other");
       }),
       "Encoder checksum mismatch"},
      {"download of the limit",
       edit([](VideoInstallTest&, json&, json& r) {
         // 150 MiB of zeros without an announced length, while the digest still belongs to the
         // real asset. The expected message is the checksum one; unlike the connector installer,
         // no size message is expected here.
         r[downloadPath(videoAssetName("ffmpeg"))] = {{"zeros", 157286400}, {"unsized", true}};
       }),
       "Encoder checksum mismatch"},
      {"not gzip",
       edit([](VideoInstallTest& t, json& a, json& r) {
         std::string file = t.box.write("plain", "#!/bin/sh\necho ffmpeg version 1\n");
         r[downloadPath(videoAssetName("ffmpeg"))] = {{"file", file}};
         // The digest is adjusted to the uncompressed file; otherwise the checksum would stop the
         // row before decompression is tried.
         t.assetNamed(a, "ffmpeg")["digest"] = "sha256:" + sha256Hex(readFile(file));
       }),
       "Cannot decompress " + videoAssetName("ffmpeg") + ": incorrect header check"},
      {"truncated gzip",
       edit([](VideoInstallTest& t, json& a, json& r) {
         std::string whole = t.box.file("whole.gz");
         test::writeGzip(whole, std::string(100000, 'x') + program("ffprobe", "1"));
         std::string data = readFile(whole);
         // A gzip file ends with eight bytes of checksum and length. Cutting six leaves the
         // compressed data whole and only the trailer short, so having unpacked the full contents
         // must not count as success.
         std::string file = t.box.write("cut.gz", data.substr(0, data.size() - 6));
         r[downloadPath(videoAssetName("ffprobe"))] = {{"file", file}};
         t.assetNamed(a, "ffprobe")["digest"] = "sha256:" + sha256Hex(readFile(file));
       }),
       "Cannot decompress " + videoAssetName("ffprobe") + ": unexpected end of file"},
      {"decompressed to the limit",
       edit([](VideoInstallTest& t, json& a, json& r) {
         std::string file = t.box.file("bomb.gz");
         // 314572800 is 300 MiB. Reaching the limit exactly is already too much, and it applies to
         // a text file as well as to the programs.
         test::writeGzip(file, "", 314572800);
         r[downloadPath(videoAssetName("README"))] = {{"file", file}};
         t.assetNamed(a, "README")["digest"] = "sha256:" + sha256Hex(readFile(file));
       }),
       "Encoder exceeds installation size limit"},
      {"README missing",
       edit([](VideoInstallTest& t, json& a, json&) {
         a.erase(std::find(a.begin(), a.end(), t.assetNamed(a, "README")));
       }),
       "No encoder build for this computer"},
      {"ffmpeg listed twice",
       edit([](VideoInstallTest& t, json& a, json&) { a.push_back(t.assetNamed(a, "ffmpeg")); }),
       "Cannot create …/ffmpeg: File exists"},
      {"ffmpeg prints no version line",
       [](VideoInstallTest& t) {
         // Runs and exits normally but names the other program, so a clean exit alone is not
         // accepted.
         t.contents["ffmpeg"] = "#!/bin/sh\necho 'ffprobe version 6.1'\n";
         t.serve();
       },
       "Downloaded ffmpeg cannot run on this computer"},
      {"ffprobe fails",
       [](VideoInstallTest& t) {
         // The reverse case: the version line is right, but the exit status is 1.
         t.contents["ffprobe"] = program("ffprobe", "6.1") + "exit 1\n";
         t.serve();
       },
       "Downloaded ffprobe cannot run on this computer"},
      {"ffprobe hangs",
       [](VideoInstallTest& t) {
         t.contents["ffprobe"] = "#!/bin/sh\nexec sleep 60\n";  // exec: nothing outlives the kill
         t.serve();
       },
       "Downloaded ffprobe cannot run on this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings back the original contents, since the rows that replace a program would otherwise
    // affect the ones after them.
    SetUp();
    installBroken();
    c.setUp(*this);
    Status s = installVideoTools();
    ASSERT_FALSE(s.ok());
    // The ellipsis stands for a folder name that cannot be predicted. For "ffmpeg listed twice"
    // the message must start with "Cannot create " and end with "/ffmpeg: File exists".
    if (c.message.find("…") != std::string::npos) {
      std::string head = c.message.substr(0, c.message.find("…"));
      // The ellipsis takes several bytes in UTF-8, so its own size is skipped and not a single
      // character.
      std::string tail = c.message.substr(c.message.find("…") + std::string("…").size());
      EXPECT_TRUE(s.error().message.starts_with(head) && s.error().message.ends_with(tail)) << s.error().message;
    } else {
      EXPECT_EQ(s.error().message, c.message);
    }
    expectBrokenKept();
  }
}

TEST_F(VideoInstallTest, ToolSearchOrder) {
  // These folders are searched before the sandbox locations and cannot be redirected by the
  // environment, so their contents would decide the result.
  if (fs::exists("/opt/homebrew/bin/ffmpeg") || fs::exists("/usr/local/bin/ffmpeg")) {
    GTEST_SKIP() << "a system-wide ffmpeg in /opt/homebrew/bin or /usr/local/bin comes first";
  }
  const char* savedPath = std::getenv("PATH");
  // Copied at once, because the pointer from getenv() may no longer be valid after PATH is
  // changed.
  std::string oldPath = savedPath != nullptr ? savedPath : "";
  std::string onPath = box.write("path/ffmpeg", "#!/bin/sh\n", 0755);
  ::setenv("PATH", (box.file("empty") + ":" + box.file("path")).c_str(), 1);

  // With no managed copy yet, the search has to pass the first PATH entry, which offers no ffmpeg,
  // and find the second.
  EXPECT_EQ(videoTool("ffmpeg"), onPath);
  box.write("config/Wayloft/video-tools/ffmpeg", "#!/bin/sh\n", 0644);  // not executable: skipped
  EXPECT_EQ(videoTool("ffmpeg"), onPath);
  // The file has to go first, as a folder cannot be created under a name that a file holds.
  fs::remove(tools() + "/ffmpeg");
  fs::create_directories(tools() + "/ffmpeg");  // a folder: skipped
  EXPECT_EQ(videoTool("ffmpeg"), onPath);
  fs::remove(tools() + "/ffmpeg");
  std::string real = box.write("elsewhere/ffmpeg", "#!/bin/sh\n", 0755);
  fs::create_symlink(real, tools() + "/ffmpeg");  // a link to an executable file counts
  // The copy on PATH is still there, so this also shows that a usable managed tool comes before
  // it.
  EXPECT_EQ(videoTool("ffmpeg"), tools() + "/ffmpeg");
  EXPECT_FALSE(videoToolsReady());  // no ffprobe anywhere
  box.write("path/ffprobe", "#!/bin/sh\n", 0755);
  // The pair is now complete although ffmpeg is the managed link and ffprobe comes from PATH; the
  // two need not share a folder.
  EXPECT_TRUE(videoToolsReady());
  EXPECT_EQ(videoTool("ffserver"), "");

  ::setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace wl::provisioning
