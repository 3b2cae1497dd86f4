/*
 * Checks the rules of screen capture with tables and hand-written byte streams: which quality a
 * requested line count gives, what picture size follows from it and an aspect ratio, and how
 * encoded H.264 is rewritten into access units. The size cases pass through qualityFor first, so a
 * change to a quality's limits shows up there too. The access unit cases share one converter and
 * depend on their order, because the parameter sets of the first input are what the later bare IDR
 * gets back.
 */
#include "native/linux/capture_rules.hpp"

#include <gtest/gtest.h>

namespace wl::desktop {
namespace {

TEST(CaptureQuality, EveryOtherValueIs1080) {
  struct Case {
    long in;
    int lines, fps, bitrate, keyint;
    // One frame in 90 kHz ticks: 90000 / 15 = 6000 at 720 and 90000 / 30 = 3000 at the others. The
    // keyframe interval is two seconds of frames in each row.
    uint32_t fallback;
  } cases[] = {
      {720, 720, 15, 1'500'000, 30, 6000}, {1080, 1080, 30, 3'500'000, 60, 3000},
      {1440, 1440, 30, 6'000'000, 60, 3000}, {1000, 1080, 30, 3'500'000, 60, 3000},
      {0, 1080, 30, 3'500'000, 60, 3000},   {-720, 1080, 30, 3'500'000, 60, 3000},
  };
  for (const auto& c : cases) {
    Quality q = qualityFor(c.in);
    EXPECT_EQ(q.lines, c.lines) << c.in;
    EXPECT_EQ(q.fps, c.fps) << c.in;
    EXPECT_EQ(q.bitrate, c.bitrate) << c.in;
    EXPECT_EQ(q.keyframeInterval, c.keyint) << c.in;
    EXPECT_EQ(q.fallbackSamples, c.fallback) << c.in;
  }
}

TEST(CaptureQuality, OutputSizeKeepsTheRatioEvenAndInsideTheLimit) {
  struct Case {
    long lines;
    double ratio;
    Size size;
  } cases[] = {
      {1080, 16.0 / 9, {1920, 1080}}, {1080, 4.0 / 3, {1440, 1080}}, {1080, 21.0 / 9, {1920, 822}},
      {720, 16.0 / 10, {1152, 720}},  {720, 9.0 / 16, {404, 718}},   {1440, 1.0, {1440, 1440}},
      {1440, 5.0, {2560, 512}},       {720, 1e-6, {2, 720}}, {720, 1e-300, {2, 720}},           {1080, 0, {1920, 1080}},
  };
  for (const auto& c : cases) EXPECT_EQ(outputSize(qualityFor(c.lines), c.ratio), c.size) << c.lines << " " << c.ratio;
}

std::vector<uint8_t> bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

TEST(AccessUnitsTest, FourByteStartCodesAndParameterSetsAheadOfEveryIDR) {
  AccessUnits units;
  // SPS, PPS with a three-byte code, IDR slice with a trailing zero byte.
  auto first = bytes({0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 1, 0x65, 0x88, 0x84, 0});
  bool key = false;
  auto au = units.convert(first.data(), first.size(), &key);
  ASSERT_TRUE(au);
  EXPECT_TRUE(key);
  // Both three-byte start codes have grown to four bytes and the zero after the slice is gone.
  EXPECT_EQ(*au, bytes({0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65, 0x88,
                        0x84}));
  // A P slice stays as it is.
  auto p = bytes({0, 0, 1, 0x41, 0x9a, 0x02});
  au = units.convert(p.data(), p.size(), &key);
  ASSERT_TRUE(au);
  EXPECT_FALSE(key);
  // The type is the low five bits of the byte after the start code: 0x41 & 0x1f = 1.
  EXPECT_EQ(nalTypes(*au), (std::vector<int>{1}));
  // An IDR without its parameter sets gets the last ones seen.
  auto bare = bytes({0, 0, 0, 1, 0x65, 0x11, 0x22});
  au = units.convert(bare.data(), bare.size(), &key);
  ASSERT_TRUE(au);
  EXPECT_EQ(nalTypes(*au), (std::vector<int>{7, 8, 5}));
  // Without any start code there is no unit to find, so the result is empty.
  auto none = bytes({0x65, 0x11, 0x22, 0, 0});
  EXPECT_FALSE(units.convert(none.data(), none.size()));
  EXPECT_TRUE(nalTypes(bytes({0, 0, 1, 0x65})).empty()) << "a three-byte code is not what the logic takes";
}

}  // namespace
}  // namespace wl::desktop
