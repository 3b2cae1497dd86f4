// The real encoder path: synthetic frames through x264 to the logic's video callback, decoded
// again by ffprobe; and the X11 screen of the test captured through the session view's channel.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/process.hpp"
#include "native/boundary.h"
#include "native/linux/capture_rules.hpp"
#include "native/linux/desktop.hpp"
#include "native/linux/fake_logic.hpp"
#include "support/sandbox.hpp"

namespace wl::desktop {
namespace {

using test::logic;

// Runs argv through the shell and returns what it wrote to standard output. Each argument is put
// in single quotes, so spaces and shell characters reach the program unchanged, but an argument
// must not contain a single quote itself. The exit status is dropped and a failed popen gives an
// empty string, so a tool that fails shows up as missing text in the caller's checks.
std::string run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(CaptureFixture, SyntheticFramesBecomeBaselineAccessUnits) {
  logic().reset();
  const std::string room(64, 'f');
  // 45 frames at 15 a second are three seconds of video. The test reads the results without
  // waiting, so it relies on every callback having run by the time this returns.
  loft_capture_fixture(room.c_str(), 45);
  std::vector<std::vector<unsigned char>> video;
  std::vector<unsigned> samples;
  {
    // The callbacks append under the same mutex; copying both lists out keeps them consistent and
    // lets the checks run without the lock.
    std::lock_guard lock(logic().mu);
    video = logic().video;
    samples = logic().videoSamples;
  }
  ASSERT_EQ(video.size(), 45u) << "one access unit per frame: nothing held back for reordering";
  int keyframes = 0;
  for (std::size_t i = 0; i < video.size(); ++i) {
    auto types = nalTypes(video[i]);
    // Stops the test here, since types[0] below needs at least one entry.
    ASSERT_FALSE(types.empty()) << "access unit " << i << " is not four-byte Annex B";
    if (std::find(types.begin(), types.end(), 5) != types.end()) {
      ++keyframes;
      EXPECT_EQ(types[0], 7) << i;
      EXPECT_EQ(types[1], 8) << i;
    }
    EXPECT_EQ(samples[i], 6000u) << "15 frames a second in 90 kHz ticks";
  }
  // The keyframes fall on frames 0 and 30; the next would be frame 60, past the end.
  EXPECT_EQ(keyframes, 2) << "a keyframe every 30 frames at 720";

  // The stream decodes, as Constrained Baseline without B-frames, at 640 × 360.
  test::Sandbox box;
  {
    // The inner block closes the file, which flushes it before ffprobe opens it by name.
    std::ofstream out(box.file("fixture.h264"), std::ios::binary);
    for (const auto& au : video) out.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
  }
  std::string probe = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                           "stream=profile,width,height,has_b_frames,nb_read_frames", "-of", "default=nw=1",
                           box.file("fixture.h264")});
  EXPECT_NE(probe.find("profile=Constrained Baseline"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=640"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=360"), std::string::npos) << probe;
  EXPECT_NE(probe.find("has_b_frames=0"), std::string::npos) << probe;
  // This counts frames actually decoded, because of -count_frames, so a damaged unit would lower
  // it.
  EXPECT_NE(probe.find("nb_read_frames=45"), std::string::npos) << probe;
  // The picture is the orange of the fixture (BGRA 40, 100, 230), within the 4:2:0 round trip.
  std::string rgb = run({"ffmpeg", "-v", "error", "-i", box.file("fixture.h264"), "-frames:v", "1", "-vf",
                         "crop=2:2:320:180", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  // The crop takes a 2 × 2 patch at the centre of the 640 × 360 picture. rgb24 writes red first,
  // so the expected order is 230, 100, 40, the reverse of the BGRA source; the first pixel's three
  // bytes are enough.
  ASSERT_GE(rgb.size(), 3u);
  EXPECT_NEAR(static_cast<unsigned char>(rgb[0]), 230, 12);
  EXPECT_NEAR(static_cast<unsigned char>(rgb[1]), 100, 12);
  EXPECT_NEAR(static_cast<unsigned char>(rgb[2]), 40, 12);
}

TEST(CaptureFixture, NothingForNoFrames) {
  logic().reset();
  loft_capture_fixture(std::string(64, 'e').c_str(), 0);
  std::lock_guard lock(logic().mu);
  EXPECT_TRUE(logic().video.empty());
}

}  // namespace
}  // namespace wl::desktop
