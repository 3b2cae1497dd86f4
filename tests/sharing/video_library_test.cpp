// Preparation of video collections with Debian's real ffprobe and ffmpeg on small lavfi-made
// files, and with stand-in tools for crashes, hangs, a full disk and a source changed mid-way.
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>  // utime: the edit after sharing

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/random.hpp"
#include "sharing/video_fixtures.hpp"
#include "sharing/video_library.hpp"

namespace wl::sharing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kFFmpeg;
using test::kFFprobe;

// Shares small videos through VideoLibrary and watches its worker probe and encode them, reading
// the progress from snapshot(). The fixture's open() stages the paths and creates the library, and
// finished() waits for the worker and returns the entries. Tool paths and limits are handed in, so
// shell scripts can take the place of ffmpeg or ffprobe to bring about crashes, hangs and a full
// disk cap. Libraries are kept in libraries_, and TearDown closes them and checks that their
// folders are gone, so removal is tested every time.
constexpr const char* kInvalid = "Choose a video with a valid duration of up to 8 hours";
constexpr const char* kEncodeFailed = "Encoding failed. Check free disk space and try an SDR video";

class VideoLibraryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& lib : libraries_) {
      // One test closes its library itself, so close() and waitRemoved() also have to work a
      // second time.
      lib->close();
      EXPECT_TRUE(lib->waitRemoved(30s));
      EXPECT_FALSE(fs::exists(lib->dir()));
    }
  }

  // Returns while the worker may still be busy, so a test can look at the stages in between or
  // call finished() for the end result.
  std::shared_ptr<VideoLibrary> open(const std::vector<std::string>& paths, VideoTools tools = {kFFmpeg, kFFprobe},
                                     VideoLimits limits = {}) {
    FileShare share;
    share.video = true;
    share.title = "Trips";
    share.files = test::stage(paths);
    share.secret = *randomID(32);
    auto lib = VideoLibrary::create(share, std::move(tools), limits);
    EXPECT_TRUE(lib) << (lib ? "" : lib.error().message);
    libraries_.push_back(*lib);
    return *lib;
  }

  // Waits for the worker to finish every video.
  std::vector<VideoEntry> finished(const std::shared_ptr<VideoLibrary>& lib) {
    // A timeout is recorded as a failure, but the snapshot is still returned, so the test goes on
    // to show how far the videos got.
    EXPECT_TRUE(lib->waitDone(120s));
    return lib->snapshot();
  }

  std::string video(const std::string& id, const std::string& rest, const std::shared_ptr<VideoLibrary>& lib) {
    return wl::test::readFile(lib->dir() + "/" + id + "/" + rest);
  }

  wl::test::Sandbox box_;
  std::vector<std::shared_ptr<VideoLibrary>> libraries_;
};

TEST_F(VideoLibraryTest, DirectMP4IsPlayableAtOnceAndStillGetsItsLadder) {
  auto path = test::makeVideo(box_, "Beach.MP4", 320, 240, 3);
  auto lib = open({path});
  auto first = lib->snapshot();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "Beach.MP4");
  // Polled, because the flag may be set only after the first snapshot was taken.
  ASSERT_TRUE(wl::test::waitFor([&] { return lib->snapshot()[0].direct; }, 30s));
  EXPECT_TRUE(lib->snapshot()[0].playable);

  auto e = finished(lib)[0];
  EXPECT_EQ(e.status, "ready");
  EXPECT_EQ(e.detail, "Ready");
  EXPECT_EQ(e.progress, 100);
  EXPECT_NEAR(e.duration, 3, 0.1);
  EXPECT_EQ(e.qualities, std::vector<int>{240});  // below 360: the source height
  EXPECT_FALSE(e.subtitles);
  // The full text is compared: a source of 240 lines has one rung and so one variant, addressed
  // relative to the video's own folder.
  EXPECT_EQ(video(e.id, "master.m3u8", lib),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=992000,RESOLUTION=320x240\n240/index.m3u8\n");
  std::string rung = video(e.id, "240/index.m3u8", lib);
  // EVENT lets a player begin while segments are still being appended; ENDLIST then tells it that
  // no more will come.
  EXPECT_NE(rung.find("#EXT-X-PLAYLIST-TYPE:EVENT"), std::string::npos);
  EXPECT_NE(rung.find("segment-000000.ts"), std::string::npos);
  EXPECT_NE(rung.find("#EXT-X-ENDLIST"), std::string::npos);
  // FF D8 is how every JPEG begins.
  EXPECT_TRUE(video(e.id, "poster.jpg", lib).starts_with("\xFF\xD8"));
  EXPECT_FALSE(fs::exists(lib->dir() + "/" + e.id + "/captions.vtt"));
  EXPECT_EQ(fs::status(lib->dir() + "/" + e.id).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(VideoLibraryTest, NotDirectContainersAndCodecsAreEncodedFirst) {
  // beach.mov holds the same codecs as the direct MP4, so its container rules it out. concert.mp4
  // has the right container, but its AC-3 sound does not qualify.
  auto mov = test::makeVideo(box_, "beach.mov", 320, 240, 3);
  auto ac3 = test::makeVideo(box_, "concert.mp4", 320, 240, 3, "ac3");
  auto subs = box_.write("subs.srt", "1\n00:00:00,000 --> 00:00:02,000\nHello there\n");
  auto mkv = test::makeMedia(box_, "talk.mkv",
                             {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=25:duration=3", "-i", subs, "-c:v",
                              "libx264", "-preset", "ultrafast", "-c:s", "srt"});
  // A tag far longer than a progress line: ffprobe writes it on one line of its JSON.
  auto tagged = test::makeVideo(box_, "tagged.mkv", 320, 240, 1, "aac", {"-metadata", "comment=" + std::string(100'000, 'c')});
  auto lib = open({mov, ac3, mkv, tagged});
  auto entries = finished(lib);
  for (const auto& e : entries) {
    EXPECT_FALSE(e.direct) << e.name;
    EXPECT_EQ(e.status, "ready") << e.name << ": " << e.detail;
    EXPECT_TRUE(e.playable) << e.name;
  }
  // Entries keep the order of the shared files, so index 2 is talk.mkv. Its 480 lines give a rung
  // at 360 and one at the source's own height.
  EXPECT_EQ(entries[2].qualities, (std::vector<int>{360, 480}));
  EXPECT_TRUE(entries[2].subtitles);
  EXPECT_NE(video(entries[2].id, "captions.vtt", lib).find("Hello there"), std::string::npos);
  std::string master = video(entries[2].id, "master.m3u8", lib);
  // Widths keep the 4:3 shape of the source: 360 * 640 / 480 = 480.
  EXPECT_NE(master.find("RESOLUTION=480x360\n360/index.m3u8\n"), std::string::npos);
  EXPECT_NE(master.find("RESOLUTION=640x480\n480/index.m3u8\n"), std::string::npos);
}

TEST_F(VideoLibraryTest, RefusedSourcesAndTheNextVideoStillPrepared) {
  // Cropped to a single pixel in width. Its two seconds are within the limit, yet it is refused
  // with the same text as a bad duration.
  auto thin = test::makeMedia(box_, "thin.mkv", {"-f", "lavfi", "-i", "color=size=16x64:rate=5:duration=2", "-vf",
                                                 "format=gray,crop=1:64", "-c:v", "ffv1"});
  // There is sound but no picture, which gets the message for an invalid video rather than the one
  // for an unreadable file.
  auto audio = test::makeMedia(box_, "song.m4a", {"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac"});
  // Two frames nine hours apart: the container says 9 h.
  auto long_ = test::makeMedia(box_, "long.mkv", {"-f", "lavfi", "-i", "color=size=64x64:rate=1/16200:duration=32400",
                                                  "-c:v", "mjpeg"});
  auto text = box_.write("notes.mp4", "this is not a video at all\n");
  auto good = test::makeVideo(box_, "good.mkv", 320, 240, 2);
  auto lib = open({thin, audio, long_, text, good});
  auto e = finished(lib);
  // The long file has 32400 / 16200 = 2 frames, and its 32400 s are 9 hours, one more than the
  // limit.
  for (int i : {0, 1, 2}) {
    EXPECT_EQ(e[i].status, "failed") << e[i].name;
    EXPECT_EQ(e[i].detail, kInvalid) << e[i].name;
    EXPECT_FALSE(e[i].playable);
  }
  EXPECT_EQ(e[3].status, "failed");
  EXPECT_EQ(e[3].detail, "Cannot read this video. It may be damaged, encrypted, or use an unsupported format");
  // The good file comes last, so it is ready only if the worker carried on after four failures.
  EXPECT_EQ(e[4].status, "ready") << e[4].detail;
}

// Every ffmpeg run's arguments, one per line, then the real ffmpeg.
std::string recordingFFmpeg(const wl::test::Sandbox& box) {
  // One argument per line lets a test search for an option and its value as "\noption\nvalue\n".
  // exec keeps the process id, so a signal meant for the script reaches the real ffmpeg.
  return test::script(box, "ffmpeg", "printf '%s\\n' \"$@\" >> " + box.file("ffmpeg.log") +
                                         "\necho ---- >> " + box.file("ffmpeg.log") + "\nexec " + kFFmpeg + " \"$@\"\n");
}

TEST_F(VideoLibraryTest, HDRSourcesAreToneMappedInEveryRungAndThePoster) {
  // These options follow makeVideo's own -pix_fmt, and ffmpeg uses the last one given, so the
  // source is 10-bit. The smpte2084 transfer marks it as HDR.
  auto hdr = test::makeVideo(box_, "hdr.mkv", 640, 480, 2, "",
                             {"-pix_fmt", "yuv420p10le", "-color_trc", "smpte2084", "-color_primaries", "bt2020",
                              "-colorspace", "bt2020nc"});
  auto lib = open({hdr}, {recordingFFmpeg(box_), kFFprobe});
  auto e = finished(lib)[0];
  EXPECT_EQ(e.status, "ready") << e.detail;
  std::string log = wl::test::readFile(box_.file("ffmpeg.log"));
  // Each run starts with the common arguments and reads only descriptor 3.
  std::size_t runs = 0, toneMapped = 0;
  // Stepping one past each match counts it once. Both totals are compared with the same number, so
  // a run without tone mapping would show.
  for (std::size_t at = 0; (at = log.find("-progress\npipe:1\n-stats_period\n0.5\n", at)) != std::string::npos; ++at) ++runs;
  for (std::size_t at = 0; (at = log.find("\nzscale=t=linear:npl=100,", at)) != std::string::npos; ++at) ++toneMapped;
  EXPECT_EQ(runs, 3u);  // 360, 480, poster
  EXPECT_EQ(toneMapped, 3u);
  // With -2 ffmpeg works out an even height by itself: 480 * 480 / 640 = 360.
  EXPECT_NE(log.find("format=yuv420p,scale=480:-2\n"), std::string::npos);
  EXPECT_NE(log.find("-protocol_whitelist\nfile,pipe\n"), std::string::npos);
  EXPECT_NE(log.find("-i\n/dev/fd/3\n"), std::string::npos);
  EXPECT_EQ(log.find(hdr), std::string::npos);  // never the source's path
}

TEST_F(VideoLibraryTest, EncoderFailuresAreReportedPerVideo) {
  auto one = test::makeVideo(box_, "one.mkv", 320, 240, 2);
  auto two = test::makeVideo(box_, "two.mkv", 640, 480, 2);
  auto three = test::makeVideo(box_, "three.mkv", 320, 240, 2);
  // one: ffmpeg dies at once. two: the first rung works, the second crashes. three: no encoder.
  std::string counter = box_.file("runs");
  // The count lives in a file because each run is a new process. Run 1 is the only rung of video
  // one and dies, run 2 makes the 360 rung of video two, and run 3 fails its 480 rung.
  auto flaky = test::script(box_, "flaky",
                            "n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + counter +
                                "\ncase $n in 1) kill -SEGV $$;; 3) exit 1;; esac\nexec " + kFFmpeg + " \"$@\"\n");
  auto lib = open({one, two}, {flaky, kFFprobe});
  auto missing = open({three}, {box_.file("no-such-ffmpeg"), kFFprobe});
  auto e = finished(lib);
  EXPECT_EQ(e[0].status, "failed");
  EXPECT_EQ(e[0].detail, kEncodeFailed);
  EXPECT_FALSE(e[0].playable);
  // Status and playability are separate: a video whose later rung failed is "failed" but can still
  // be watched at 360.
  EXPECT_EQ(e[1].status, "failed");
  EXPECT_EQ(e[1].detail, "Playback available · additional qualities failed");
  EXPECT_TRUE(e[1].playable);
  EXPECT_EQ(e[1].qualities, std::vector<int>{360});
  EXPECT_LT(e[1].progress, 100);
  // A failed rung must stay out of the master playlist, or a player could switch to a quality that
  // is not there.
  EXPECT_EQ(video(e[1].id, "master.m3u8", lib).find("480/index.m3u8"), std::string::npos);
  auto m = finished(missing)[0];
  EXPECT_EQ(m.detail, "Encoder could not start. Reinstall it from the Video panel");
}

TEST_F(VideoLibraryTest, HungToolsAreEndedAndReported) {
  auto one = test::makeVideo(box_, "one.mkv", 320, 240, 2);
  auto two = test::makeVideo(box_, "two.mkv", 320, 240, 2);
  // exec turns the shell into sleep, so ending the tool leaves no child behind.
  auto hang = test::script(box_, "hang", "exec sleep 300\n");
  VideoLimits limits;
  // The sleep of 300 s outlasts the 120 s that finished() waits, so the test passes only if these
  // short limits end the tools.
  limits.probeTime = 500ms;
  limits.stall = 500ms;
  limits.diskCheck = 200ms;
  auto probeHangs = open({one}, {kFFmpeg, hang}, limits);
  auto e = finished(probeHangs)[0];
  EXPECT_EQ(e.detail, "Cannot read this video. It may be damaged, encrypted, or use an unsupported format");
  auto encodeHangs = open({two}, {hang, kFFprobe}, limits);
  e = finished(encodeHangs)[0];
  EXPECT_EQ(e.detail, kEncodeFailed);
}

TEST_F(VideoLibraryTest, TheDiskCapEndsTheEncode) {
  auto one = test::makeVideo(box_, "one.mkv", 320, 240, 2);
  // Writes 64 KiB next to the rung's playlist (its last argument), then waits.
  auto filler = test::script(box_, "filler",
                             "for a; do last=$a; done\nhead -c 65536 /dev/zero > \"$(dirname \"$last\")/filler.ts\"\n"
                             "exec sleep 300\n");
  VideoLimits limits;
  // The script writes 65536 bytes, one more than allowed. It then sleeps, so the excess has to be
  // noticed while the encoder is still running.
  limits.diskBytes = 65535;
  limits.diskCheck = 200ms;
  auto lib = open({one}, {filler, kFFprobe}, limits);
  auto e = finished(lib)[0];
  EXPECT_EQ(e.status, "failed");
  // The text is fixed and names 20 GB even with the tiny cap set here.
  EXPECT_EQ(e.detail, "Prepared videos reached the 20 GB session limit. Share fewer videos");
}

TEST_F(VideoLibraryTest, SourceChangedBeforeOrDuringPreparation) {
  auto before = test::makeVideo(box_, "before.mkv", 320, 240, 2);
  auto during = test::makeVideo(box_, "during.mkv", 320, 240, 2);
  // Staged before the edits, so the records hold the old modification times.
  auto files = test::stage({before, during});
  // `before` is edited after sharing; `during` right after its probe.
  ::utime(before.c_str(), nullptr);
  // ffprobe runs without exec so that touch can follow it. rc carries its exit code past the
  // touch, so the script itself does not make a good probe look failed.
  auto probeThenTouch = test::script(box_, "ffprobe", std::string(kFFprobe) + " \"$@\"\nrc=$?\ntouch -d 2001-01-01 " +
                                                          during + "\nexit $rc\n");
  // Built by hand because open() would stage the paths now, after the edit, and record the new
  // time as the right one.
  FileShare share;
  share.video = true;
  share.files = files;
  auto lib = VideoLibrary::create(share, {kFFmpeg, probeThenTouch}, {});
  ASSERT_TRUE(lib);
  // Registered here so that TearDown closes this library as well.
  libraries_.push_back(*lib);
  auto e = finished(*lib);
  for (const auto& entry : e) {
    EXPECT_EQ(entry.status, "failed") << entry.name;
    EXPECT_EQ(entry.detail, "File changed. Ask the sender to share it again") << entry.name;
  }
}

TEST_F(VideoLibraryTest, OneEncoderInTheProcessAndCloseKillsIt) {
  auto one = test::makeVideo(box_, "one.mkv", 320, 240, 2);
  auto two = test::makeVideo(box_, "two.mkv", 320, 240, 2);
  std::string pidFile = box_.file("pid");
  // $$ is the shell's own id and stays valid after exec, so the file names the process that goes
  // on sleeping.
  auto hang = test::script(box_, "hang", "echo $$ > " + pidFile + "\nexec sleep 300\n");
  auto first = open({one}, {hang, kFFprobe});
  // The shell creates the file before echo fills it. Waiting for existence alone could read an
  // empty text, on which stoi throws.
  ASSERT_TRUE(wl::test::waitFor([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }, 30s));
  pid_t pid = std::stoi(wl::test::readFile(pidFile));
  // Opened only after the first library's encoder is known to run, so this one must be the one
  // that waits.
  auto second = open({two});
  EXPECT_EQ(first->snapshot()[0].status, "preparing");
  EXPECT_EQ(first->snapshot()[0].detail, "Encoding 240p · H.264 / AAC");
  EXPECT_EQ(second->snapshot()[0].status, "queued");
  EXPECT_EQ(second->snapshot()[0].detail, "Waiting for the encoder");
  std::string dir = first->dir();
  ASSERT_TRUE(fs::exists(dir + "/" + first->snapshot()[0].id + "/240"));

  first->close();
  EXPECT_TRUE(first->waitRemoved(30s));
  EXPECT_FALSE(fs::exists(dir));
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for would
  // still count, so the encoder must also have been reaped by now.
  EXPECT_NE(::kill(pid, 0), 0);  // the hung encoder was killed
  // snapshot() still works after close() and shows the last state, without turning the kill into a
  // failure.
  auto kept = first->snapshot()[0];
  EXPECT_EQ(kept.status, "preparing");  // left as it was
  EXPECT_EQ(kept.detail, "Encoding 240p · H.264 / AAC");

  // The second video gets its turn only because closing the first library freed the encoder.
  auto e = finished(second)[0];
  EXPECT_EQ(e.status, "ready") << e.detail;
}

TEST_F(VideoLibraryTest, FoldersLeftByACrashedRunGoAndLiveOnesStay) {
  std::string root = box_.file("tmp");
  fs::create_directories(root);
  std::string video = test::makeVideo(box_, "v.mkv", 320, 240, 1);
  // The environment is changed only while no thread of the test spawns a child: the worker reads
  // it at every start of ffmpeg, so the old value comes back once the video is ready.
  std::string before = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", root.c_str(), 1);
  auto live = open({video});
  auto ready = finished(live);
  if (before.empty()) ::unsetenv("TMPDIR");
  else ::setenv("TMPDIR", before.c_str(), 1);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].status, "ready");
  // Makes sure that the library took its folder from TMPDIR; otherwise the sweep of root below
  // would prove nothing about live folders.
  ASSERT_EQ(fs::path(live->dir()).parent_path(), root);
  // The folder stays locked as long as lockFd is open. Closing the descriptor drops the lock, just
  // as the end of the process would.
  auto crashed = makeLockedFolder("wayloft-video-", root);
  ASSERT_TRUE(crashed);
  std::ofstream(crashed->path + "/left-over.ts") << "segment";
  ::close(crashed->lockFd);  // its process is gone
  fs::create_directory(root + "/wayloft-video-starting");  // not locked yet, but new
  // Has another prefix, so the sweep must leave it alone although nobody holds a lock on it.
  fs::create_directory(root + "/wayloft-session-other");

  removeStaleVideoFolders(root);
  EXPECT_FALSE(fs::exists(crashed->path));
  EXPECT_TRUE(fs::exists(live->dir()));
  EXPECT_TRUE(fs::exists(root + "/wayloft-video-starting"));
  EXPECT_TRUE(fs::exists(root + "/wayloft-session-other"));
}

}  // namespace
}  // namespace wl::sharing
