// The rules of video preparation that need no child process: the ffprobe and ffmpeg command
// lines, reading the probe, the direct-playback rule, the quality ladder and its widths, rates
// and filters, the master playlist's texts and when a rendition is published.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace wl::sharing {

// What preparation needs from ffprobe's JSON.
struct VideoProbe {
  int videoIndex = -1;  // position of the video stream in the probe's list (cover art skipped)
  int width = 0, height = 0;
  std::string codec, pixelFormat;
  bool hdr = false;             // PQ (smpte2084) or HLG (arib-std-b67) transfer
  int captionIndex = -1;        // the first text subtitle stream, or -1
  bool audioCompatible = true;  // every audio stream is AAC or MP3 (or there is none)
  double duration = 0;          // seconds; 0 when missing or unreadable
  std::string formatName;
};

// One rendition of the ladder.
struct Rung {
  int height = 0;
  int width = 0;
  int rateKbps = 0;
};

inline constexpr double kMaxVideoSeconds = 28'800;  // 8 hours
inline constexpr double kMaxVideoPixels = 64'000'000;

// Arguments after the program's path.
std::vector<std::string> probeArguments();
std::vector<std::string> encodeCommonArguments();
std::vector<std::string> rungArguments(int videoIndex, const std::string& filter, int rateKbps, const std::string& rungDir);
std::vector<std::string> posterArguments(int videoIndex, bool hdr, const std::string& posterPath);
std::vector<std::string> captionArguments(int captionIndex, const std::string& captionsPath);

// "Cannot read video metadata" when the text is not the JSON ffprobe writes.
Result<VideoProbe> parseProbe(std::string_view json);
// "Choose a video with a valid duration of up to 8 hours" for a missing or degenerate picture,
// too many pixels, or a duration outside (0, 8 h].
Status checkProbe(const VideoProbe& p);
// Browsers play the file as it is: H.264 yuv420p in an MP4 with AAC/MP3 audio (or none), named
// ".mp4" or ".m4v".
bool directlyPlayable(const VideoProbe& p, std::string_view fileName);

// 360, 480, 720, 1080 up to the source height; a shorter source gets its own height (even).
std::vector<Rung> videoLadder(int sourceWidth, int sourceHeight);
// "scale=W:H:flags=lanczos,setsar=1", after the tone-mapping chain for HDR.
std::string rungFilter(const Rung& r, bool hdr);
std::string variantText(const Rung& r);
// The master playlist's first lines.
std::string masterHeader();
// The rung's playlist makes it playable: the lowest once two segments exist, the others when complete.
bool rungPublishable(std::size_t index, std::string_view playlist);
// Seconds of an "out_time_us=" progress line (an unreadable value counts as 0); nullopt for
// other lines and negative values.
std::optional<double> progressSeconds(std::string_view line);

}  // namespace wl::sharing
