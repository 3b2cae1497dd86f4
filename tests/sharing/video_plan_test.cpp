// The preparation rules that need no tool: the ladder, the direct-playback rule, reading the
// probe and the progress lines, and when a rendition is published.
#include <gtest/gtest.h>

#include "sharing/video_plan.hpp"

namespace wl::sharing {
namespace {

// A rung keeps the source's aspect ratio at a fixed height, and heights above the source are left
// out. Both sides must come out even, because yuv420p stores colour at half resolution in each
// direction.
TEST(VideoLadder, HeightsWidthsAndRates) {
  struct Case {
    int w, h;
    std::vector<Rung> rungs;
  };
  // A width is height * w / h cut down to an even number: 1920x800 at 360 gives 864, and 1080 is
  // missing because it exceeds 800. A source lower than 360 gets a single rung at its own height,
  // made even. For 3x1000 at 360 the quotient is 1.08, so the minimum of 2 applies.
  const Case cases[] = {
      {3840, 2160, {{360, 640, 800}, {480, 852, 1500}, {720, 1280, 3000}, {1080, 1920, 6000}}},  // 853.33 -> 852
      {1920, 800, {{360, 864, 800}, {480, 1152, 1500}, {720, 1728, 3000}}},
      {640, 350, {{350, 640, 800}}},
      {640, 351, {{350, 638, 800}}},  // 350 (even), then 638.2 cut to 638
      {2, 200, {{200, 2, 800}}},
      {3, 1000, {{360, 2, 800}, {480, 2, 1500}, {720, 2, 3000}}},  // at least 2 wide
  };
  for (const auto& c : cases) {
    auto got = videoLadder(c.w, c.h);
    // Stops the test on a mismatch, because the loop below indexes c.rungs with positions taken
    // from got.
    ASSERT_EQ(got.size(), c.rungs.size()) << c.w << "x" << c.h;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].height, c.rungs[i].height) << c.w << "x" << c.h;
      EXPECT_EQ(got[i].width, c.rungs[i].width) << c.w << "x" << c.h;
      EXPECT_EQ(got[i].rateKbps, c.rungs[i].rateKbps) << c.w << "x" << c.h;
    }
  }
}

TEST(VideoLadder, FiltersVariantsAndArguments) {
  Rung r{480, 852, 1500};
  EXPECT_EQ(rungFilter(r, false), "scale=852:480:flags=lanczos,setsar=1");
  // With the flag set, the picture is tone mapped in linear light and brought to BT.709 before the
  // same scaling tail as above.
  EXPECT_EQ(rungFilter(r, true),
            "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
            "format=yuv420p,scale=852:480:flags=lanczos,setsar=1");
  // The bandwidth is video plus audio in bits per second: (1500 + 192) * 1000 = 1692000, where 192
  // is the audio rate in the argument list below.
  EXPECT_EQ(variantText(r), "#EXT-X-STREAM-INF:BANDWIDTH=1692000,RESOLUTION=852x480\n480/index.m3u8\n");
  auto args = rungArguments(2, "F", 1500, "/w/id/480");
  // The buffer is twice the rate, 2 * 1500 = 3000. Key frames are forced every 4 seconds to match
  // -hls_time 4, and scene-cut key frames are off, so the segments of different rungs begin at the
  // same times and a player can switch between them. The question mark in 0:a:0? lets a video
  // without sound through.
  std::vector<std::string> want{"-map", "0:2", "-map", "0:a:0?", "-sn", "-dn", "-vf", "F", "-c:v", "libx264",
                                "-preset", "veryfast", "-crf", "20", "-maxrate", "1500k", "-bufsize", "3000k",
                                "-pix_fmt", "yuv420p", "-profile:v", "high", "-force_key_frames",
                                "expr:gte(t,n_forced*4)", "-sc_threshold", "0", "-threads", "2", "-c:a", "aac",
                                "-b:a", "192k", "-ac", "2", "-ar", "48000", "-f", "hls", "-hls_time", "4",
                                "-hls_playlist_type", "event", "-hls_flags", "independent_segments+temp_file",
                                "-hls_segment_filename", "/w/id/480/segment-%06d.ts", "/w/id/480/index.m3u8"};
  EXPECT_EQ(args, want);
  // Only local files and pipes, only containers, and the source only as descriptor 3.
  const std::string formats =
      "mov,matroska,webm,avi,asf,asf_o,flv,ogg,mpeg,mpegts,mxf,dv,rm,wtv,ivf,nut,h264,hevc,mpegvideo";
  EXPECT_EQ(probeArguments(), (std::vector<std::string>{"-v", "error", "-protocol_whitelist", "file,pipe",
                                                         "-format_whitelist", formats, "-show_streams", "-show_format",
                                                         "-of", "json", "/dev/fd/3"}));
  EXPECT_EQ(encodeCommonArguments(),
            (std::vector<std::string>{"-progress", "pipe:1", "-stats_period", "0.5", "-hide_banner", "-loglevel",
                                      "error", "-nostdin", "-y", "-protocol_whitelist", "file,pipe",
                                      "-format_whitelist", formats, "-i", "/dev/fd/3"}));
  EXPECT_EQ(captionArguments(4, "/w/id/captions.vtt"),
            (std::vector<std::string>{"-map", "0:4", "-c:s", "webvtt", "/w/id/captions.vtt"}));
  EXPECT_EQ(posterArguments(0, false, "/w/id/poster.jpg"),
            (std::vector<std::string>{"-map", "0:0", "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "4",
                                      "/w/id/poster.jpg"}));
  auto poster = posterArguments(1, true, "/w/id/poster.jpg");
  // Options and values alternate, so index 4 is the third option and index 5 its filter text.
  EXPECT_EQ(poster[4], "-vf");
  EXPECT_TRUE(poster[5].starts_with("zscale=t=linear") && poster[5].ends_with("format=yuv420p,scale=480:-2"));
}

// Both parts are pasted in unescaped: streams is a comma-separated list that may be empty, format
// a complete JSON value.
std::string probeJSON(const std::string& streams, const std::string& format) {
  return R"({"streams": [)" + streams + R"(], "format": )" + format + "}";
}

TEST(VideoProbe, PicksTheStreamsAndReadsTheFormat) {
  // The entries carry no index field, so a stream's number is its place in the array, counted from
  // 0. The h264 stream near the end checks that the first real video stream wins over a later one.
  std::string streams =
      R"({"codec_type": "video", "codec_name": "mjpeg", "width": 600, "height": 600, "disposition": {"attached_pic": 1}},
         {"codec_type": "audio", "codec_name": "aac"},
         {"codec_type": "subtitle", "codec_name": "dvd_subtitle"},
         {"codec_type": "video", "codec_name": "hevc", "pix_fmt": "yuv420p10le", "width": 3840, "height": 2160,
          "color_transfer": "arib-std-b67", "disposition": {"attached_pic": 0}},
         {"codec_type": "subtitle", "codec_name": "mov_text"},
         {"codec_type": "video", "codec_name": "h264", "width": 320, "height": 240},
         {"codec_type": "audio", "codec_name": "ac3"})";
  auto p = parseProbe(probeJSON(streams, R"({"duration": "61.500", "format_name": "matroska,webm"})"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->videoIndex, 3);  // the cover art in front is skipped
  EXPECT_EQ(p->width, 3840);
  EXPECT_EQ(p->codec, "hevc");
  EXPECT_TRUE(p->hdr);
  EXPECT_EQ(p->captionIndex, 4);  // bitmap subtitles cannot become WebVTT
  // The first audio stream is AAC, yet the AC-3 one at the end is enough to make this false.
  EXPECT_FALSE(p->audioCompatible);
  EXPECT_DOUBLE_EQ(p->duration, 61.5);

  // A file without streams still parses: the video index stays at -1, an unreadable duration
  // becomes 0, and having no audio counts as compatible. Refusing such a probe is the job of
  // checkProbe, tested below.
  auto bare = parseProbe(probeJSON("", R"({"duration": "N/A"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->videoIndex, -1);
  EXPECT_EQ(bare->duration, 0);
  EXPECT_TRUE(bare->audioCompatible);

  // Broken JSON and valid JSON of the wrong shape must end in the same message, so a caller has
  // one error to show.
  for (const char* bad : {"", "not json", "[1]", R"({"streams": 3})", R"({"streams": [1]})"}) {
    auto r = parseProbe(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Cannot read video metadata");
  }
}

TEST(VideoProbe, ValidSizesAndDurations) {
  struct Case {
    int w, h;
    double duration;
    bool ok;
  };
  // Each side must be at least 2. The area limit is inclusive: 8000 * 8000 = 64000000 passes, 8001
  // * 8000 = 64008000 does not. So is the duration limit of 8 * 3600 = 28800 seconds.
  const Case cases[] = {
      {320, 240, 3, true},     {1, 240, 3, false},      {320, 1, 3, false},     {0, 0, 3, false},
      {8000, 8000, 3, true},   {8001, 8000, 3, false},  {320, 240, 0, false},   {320, 240, -1, false},
      {320, 240, 28800, true}, {320, 240, 28800.5, false},
  };
  for (const auto& c : cases) {
    VideoProbe p;
    p.width = c.w;
    p.height = c.h;
    p.duration = c.duration;
    auto s = checkProbe(p);
    EXPECT_EQ(s.ok(), c.ok) << c.w << "x" << c.h << " " << c.duration;
    if (!s) {
      EXPECT_EQ(s.error().message, "Choose a video with a valid duration of up to 8 hours");
    }
  }
}

TEST(VideoProbe, DirectPlayback) {
  VideoProbe mp4;
  mp4.codec = "h264";
  mp4.pixelFormat = "yuv420p";
  mp4.formatName = "mov,mp4,m4a,3gp,3g2,mj2";
  struct Case {
    const char* name;
    VideoProbe probe;
    bool direct;
  };
  // Copies the playable probe and changes one field, so that each refusal below has exactly one
  // cause.
  auto with = [&](auto change) {
    VideoProbe p = mp4;
    change(p);
    return p;
  };
  // Probe and name must both fit. The name is judged by its last extension without regard to case,
  // so "trip.mp4.mkv" fails, and so does "mp4", which has no extension.
  const Case cases[] = {
      {"trip.mp4", mp4, true},
      {"TRIP.MP4", mp4, true},
      {"clip.m4v", mp4, true},
      {"trip.mov", mp4, false},
      {"mp4", mp4, false},
      {"trip.mp4.mkv", mp4, false},
      {"trip.mp4", with([](VideoProbe& p) { p.audioCompatible = false; }), false},
      {"trip.mp4", with([](VideoProbe& p) { p.pixelFormat = "yuv420p10le"; }), false},
      {"trip.mp4", with([](VideoProbe& p) { p.codec = "hevc"; }), false},
      {"trip.mp4", with([](VideoProbe& p) { p.formatName = "matroska,webm"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(directlyPlayable(c.probe, c.name), c.direct) << c.name;
}

TEST(VideoProgress, LinesAndPublishing) {
  // The value is in microseconds: 2500000 / 1000000 = 2.5. N/A counts as zero progress, while a
  // negative value or another key gives no reading at all.
  EXPECT_EQ(progressSeconds("out_time_us=2500000"), 2.5);
  EXPECT_EQ(progressSeconds("out_time_us=N/A"), 0.0);
  EXPECT_EQ(progressSeconds("out_time_us=-5"), std::nullopt);
  EXPECT_EQ(progressSeconds("out_time_ms=2500000"), std::nullopt);
  EXPECT_EQ(progressSeconds("progress=continue"), std::nullopt);

  // The lowest rung, index 0, may be published while it is still growing, but only from two listed
  // segments on. A higher one waits for the end marker, and then a single segment is enough.
  std::string one = "#EXTM3U\n#EXTINF:4.0,\nsegment-000000.ts\n";
  std::string two = one + "#EXTINF:4.0,\nsegment-000001.ts\n";
  EXPECT_FALSE(rungPublishable(0, ""));
  EXPECT_FALSE(rungPublishable(0, one));
  EXPECT_TRUE(rungPublishable(0, two));
  EXPECT_FALSE(rungPublishable(1, two));  // higher rungs only when complete
  EXPECT_TRUE(rungPublishable(1, one + "#EXT-X-ENDLIST\n"));
}

}  // namespace
}  // namespace wl::sharing
