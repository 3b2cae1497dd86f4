// A video collection's file server on loopback, asked over plain sockets: the catalog, the media
// of playable videos only, the source of direct ones, and a rendition served while it is written.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/random.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "sharing/file_server.hpp"
#include "sharing/video_fixtures.hpp"
#include "support/raw_http.hpp"

namespace wl::sharing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The body is kept apart from the raw answer, which still serves the header lookups.
struct Reply {
  int status = 0;
  wl::test::RawAnswer raw;
  std::string body;
  std::string header(std::string_view name) const { return raw.header(name); }
};

class VideoServeTest : public ::testing::Test {
 protected:
  // The video object is fetched before close() so that its removal can be awaited afterwards. The
  // wait has to end before the fixture's members, the sandbox among them, are destroyed. A test
  // that never started a server leaves server_ null.
  void TearDown() override {
    if (server_) {
      auto lib = server_->video();
      server_->close();
      EXPECT_TRUE(lib->waitRemoved(30s));
    }
  }

  // ASSERT_TRUE needs a function returning void, so the running server is handed to the tests
  // through server_ and port_.
  void start(const std::vector<std::string>& paths, VideoTools tools = {test::kFFmpeg, test::kFFprobe}) {
    share_.video = true;
    share_.title = "Summer";
    share_.files = test::stage(paths);
    share_.secret = *randomID(32);
    auto s = FileServer::start(io_.context(), share_, VideoSetup{std::move(tools), {}});
    ASSERT_TRUE(s) << s.error().message;
    server_ = *s;
    // The port is whatever follows the last colon of the address.
    port_ = std::stoi(server_->address().substr(server_->address().rfind(':') + 1));
  }

  // The route goes into the request line exactly as given, so "..", "//" and "%5C" reach the
  // server without a client tidying them first. Each extra header must bring its own line ending,
  // because the blank line follows directly.
  Reply ask(const std::string& route, const std::string& method = "GET", const std::string& headers = "") {
    std::string req = method + " /s/" + share_.secret + "/" + route +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
    Reply r;
    r.raw = wl::test::rawExchange(port_, req, 20s);
    r.status = r.raw.status();
    // The body starts after the four bytes of the first blank line; without one it stays empty.
    auto end = r.raw.text.find("\r\n\r\n");
    if (end != std::string::npos) r.body = r.raw.text.substr(end + 4);
    return r;
  }

  json catalog() { return json::parse(ask("catalog").body); }
  // The index is the position of the path in the list given to start(); the tests rely on staging
  // keeping that order.
  const std::string& id(std::size_t i) const { return share_.files[i].id; }
  std::string media(std::size_t i, const std::string& rest) const { return "media/" + id(i) + "/" + rest; }

  // Members are destroyed in reverse order, so the server goes before the I/O runtime it runs on,
  // and the sandbox with the source files goes last.
  wl::test::Sandbox box_;
  http::IoRuntime io_{2};
  FileShare share_;
  std::shared_ptr<FileServer> server_;
  int port_ = 0;
};

TEST_F(VideoServeTest, PreparedCollection) {
  auto direct = test::makeVideo(box_, "beach.mp4", 320, 240, 2);
  auto mov = test::makeVideo(box_, "dune.mov", 320, 240, 2);
  start({direct, mov});
  // Both videos must be finished here, as the checks below expect final values such as a progress
  // of 100.0 and files that no longer change.
  ASSERT_TRUE(server_->video()->waitDone(120s));

  auto cat = ask("catalog");
  EXPECT_EQ(cat.status, 200);
  EXPECT_EQ(cat.header("content-type"), "application/json");
  EXPECT_EQ(cat.header("cache-control"), "private, no-store, no-transform");
  ASSERT_TRUE(cat.body.ends_with("}\n"));
  auto j = json::parse(cat.body);
  EXPECT_EQ(j["title"], "Summer");
  ASSERT_EQ(j["videos"].size(), 2u);
  // nlohmann::json sorts keys; the order on the wire is checked on the raw text.
  EXPECT_NE(cat.body.find(R"({"progress":100.0,"playable":true,"direct":true,"id":")" + id(0) +
                          R"(","name":"beach.mp4","size":)"),
            std::string::npos)
      << cat.body;
  EXPECT_NE(cat.body.find(R"("status":"ready","detail":"Ready","duration":)"), std::string::npos);
  EXPECT_NE(cat.body.find(R"("qualities":[240],"subtitles":false})"), std::string::npos);
  EXPECT_EQ(j["videos"][1]["direct"], false);
  auto head = ask("catalog", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "application/json");
  EXPECT_EQ(head.body, "");

  // The source itself, only for the direct video.
  auto original = ask(media(0, "original.mp4"), "GET", "Range: bytes=0-99\r\n");
  EXPECT_EQ(original.status, 206);
  EXPECT_EQ(original.header("content-type"), "video/mp4");
  EXPECT_EQ(original.header("etag"), share_.files[0].etag);
  EXPECT_EQ(original.body, wl::test::readFile(direct).substr(0, 100));
  // A precondition naming another ETag has to fail with 412 instead of sending the file.
  EXPECT_EQ(ask(media(0, "original.mp4"), "GET", "If-Match: \"other\"\r\n").status, 412);
  EXPECT_EQ(ask(media(1, "original.mp4")).status, 404);

  struct Case {
    std::string route;
    int status;
    const char* type;
  };
  std::string dir = server_->video()->dir() + "/" + id(1);
  box_.write("x.png", "png");
  // The file really exists in the served folder, so its 404 below can only come from the rule on
  // extensions, not from a missing file.
  fs::copy_file(box_.file("x.png"), dir + "/cover.png");
  // A null type means that the content type is not checked. The odd routes aim at files that do
  // exist, such as the other video's playlist reached through "..", so a lenient path parser would
  // answer 200.
  const Case cases[] = {
      {media(1, "master.m3u8"), 200, "application/vnd.apple.mpegurl"},
      {media(1, "240/index.m3u8"), 200, "application/vnd.apple.mpegurl"},
      {media(1, "240/segment-000000.ts"), 200, "video/mp2t"},
      {media(1, "poster.jpg"), 200, "image/jpeg"},
      {media(1, "captions.vtt"), 404, "text/plain; charset=utf-8"},  // no captions
      {media(1, "cover.png"), 404, nullptr},                         // unknown extension, file exists
      {media(1, "240/segment-000099.ts"), 404, nullptr},
      {media(1, "240"), 404, nullptr},  // a folder
      {media(1, "../" + id(0) + "/master.m3u8"), 404, nullptr},
      {media(1, "./master.m3u8"), 404, nullptr},
      {media(1, "240/x/segment-000000.ts"), 404, nullptr},  // four parts
      {media(1, "240%5Csegment-000000.ts"), 404, nullptr},  // a backslash
      {media(1, "240//segment-000000.ts"), 404, nullptr},
      {"media/" + id(1), 404, nullptr},
      {"media/0123456789abcdef0123456789abcdef/master.m3u8", 404, nullptr},
      {"file/" + id(0), 404, nullptr},
      {"thumb/" + id(0), 404, nullptr},
      {"index.html", 404, nullptr},
      {"media/", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto r = ask(c.route);
    EXPECT_EQ(r.status, c.status) << c.route;
    if (c.type) {
      EXPECT_EQ(r.header("content-type"), c.type) << c.route;
    }
    // Every refusal has the same body, so an answer does not reveal whether a name was malformed,
    // forbidden or simply absent.
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.route;
    }
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.route;
  }
  EXPECT_EQ(ask(media(1, "master.m3u8")).body, wl::test::readFile(dir + "/master.m3u8"));
  // HEAD must report the length a GET would have, although no body follows.
  auto seg = ask(media(1, "240/segment-000000.ts"), "HEAD");
  EXPECT_EQ(seg.header("content-length"), std::to_string(fs::file_size(dir + "/240/segment-000000.ts")));
  EXPECT_FALSE(seg.header("last-modified").empty());
  EXPECT_EQ(seg.body, "");
  EXPECT_EQ(ask("catalog", "POST").status, 405);

  // The page comes from the application's resources when they hold it.
  bool page = http::findStatic("/video/index.html") != nullptr;
  auto p = ask("");
  EXPECT_EQ(p.status, page ? 200 : 404);
  if (page) {
    EXPECT_EQ(p.header("content-type"), "text/html; charset=utf-8");
  }

  // A source edited after sharing is refused rather than served under the old name.
  fs::last_write_time(direct, fs::last_write_time(direct) - 1h);
  auto changed = ask(media(0, "original.mp4"));
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body, "File changed. Ask the sender to share it again\n");
}

TEST_F(VideoServeTest, RenditionServedWhileItIsWritten) {
  // Real ffmpeg reading its input at twice real time, so the first rung is published well before
  // it is complete.
  auto slow = test::script(box_, "ffmpeg", std::string("exec ") + test::kFFmpeg + " -readrate 2 \"$@\"\n");
  auto first = test::makeVideo(box_, "long.mkv", 320, 240, 14);
  auto second = test::makeVideo(box_, "next.mkv", 320, 240, 2);
  start({first, second}, {slow, test::kFFprobe});

  EXPECT_EQ(ask(media(0, "master.m3u8")).status, 404);  // nothing before two segments
  EXPECT_EQ(ask(media(1, "master.m3u8")).status, 404);  // queued
  // Polls until the first rung is published; the checks up to the playlist's missing end marker
  // must run before the encoder finishes.
  ASSERT_TRUE(wl::test::waitFor([&] { return ask(media(0, "master.m3u8")).status == 200; }, 60s));
  auto cat = catalog();
  EXPECT_EQ(cat["videos"][0]["status"], "preparing");
  EXPECT_EQ(cat["videos"][0]["playable"], true);
  EXPECT_EQ(cat["videos"][0]["qualities"], json::array({240}));
  EXPECT_EQ(cat["videos"][1]["status"], "queued");
  // Indexing a missing key of a non-const json object yields null, so this holds whether the field
  // is absent or null.
  EXPECT_EQ(cat["videos"][1]["qualities"], nullptr);
  double progress = cat["videos"][0]["progress"];
  EXPECT_GT(progress, 0);
  EXPECT_LT(progress, 99);

  auto master = ask(media(0, "master.m3u8")).body;
  // The bandwidth is (800 + 192) * 1000 = 992000, and only one rung is listed because the source
  // is 240 high.
  EXPECT_EQ(master, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                    "#EXT-X-STREAM-INF:BANDWIDTH=992000,RESOLUTION=320x240\n240/index.m3u8\n");
  auto playlist = ask(media(0, "240/index.m3u8")).body;
  EXPECT_NE(playlist.find("#EXT-X-PLAYLIST-TYPE:EVENT"), std::string::npos);
  EXPECT_EQ(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
  // Every listed segment is whole: what is served is what the finished file holds.
  std::vector<std::pair<std::string, std::string>> served;
  // A name runs from "segment-" to the end of its line. Adding 8, the length of "segment-", moves
  // the next search past the current match.
  for (std::size_t at = 0; (at = playlist.find("segment-", at)) != std::string::npos; at += 8) {
    std::string name = playlist.substr(at, playlist.find('\n', at) - at);
    auto r = ask(media(0, "240/" + name));
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.header("content-type"), "video/mp2t");
    served.emplace_back(name, r.body);
  }
  EXPECT_GE(served.size(), 2u);
  // Work in progress never has a served extension.
  for (const auto& entry : fs::directory_iterator(server_->video()->dir() + "/" + id(0) + "/240")) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".ts") && !name.ends_with(".m3u8")) {
      EXPECT_EQ(ask(media(0, "240/" + name)).status, 404) << name;
    }
  }
  double later = progress;
  // Each poll compares with the one before it, since later is captured by reference. The second
  // video is prepared after the first, so its "ready" also means that the first has ended.
  ASSERT_TRUE(wl::test::waitFor(
      [&] {
        auto c = catalog();
        double p = c["videos"][0]["progress"];
        EXPECT_GE(p, later);  // never decreases
        later = p;
        return c["videos"][1]["status"] == "ready";
      },
      60s));
  // The segments fetched during encoding must be byte for byte those of the finished rendition.
  for (const auto& [name, body] : served) EXPECT_EQ(ask(media(0, "240/" + name)).body, body) << name;
  EXPECT_NE(ask(media(0, "240/index.m3u8")).body.find("#EXT-X-ENDLIST"), std::string::npos);
}

// start() asserts success, so this test fills the share itself. server_ stays null and TearDown
// has nothing to close.
TEST_F(VideoServeTest, StartNeedsTheTools) {
  auto v = test::makeVideo(box_, "v.mkv", 320, 240, 1);
  share_.video = true;
  share_.files = test::stage({v});
  share_.secret = *randomID(32);
  auto s = FileServer::start(io_.context(), share_, VideoSetup{{"", test::kFFprobe}, {}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Install the video encoder from the Video panel first");
}

}  // namespace
}  // namespace wl::sharing
