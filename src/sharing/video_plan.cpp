/*
 * Turns a video's properties into the decisions and texts that preparation needs, without touching
 * files or processes. Probe output passes through parseProbe() and checkProbe(); the accepted size
 * then determines the ladder, and each rung yields its filter, encoder arguments and playlist
 * entry. While an encode runs, progressSeconds() reads ffmpeg's output and rungPublishable()
 * judges the playlist written so far. The functions share no mutable state, but videoLadder()
 * relies on the size having been checked.
 */
#include "sharing/video_plan.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace wl::sharing {

namespace {

// Only local files and pipes, and only container formats: a crafted playlist (HLS, concat) or an
// image sequence could otherwise make the tools read other local files or the network.
constexpr const char* kProtocols = "file,pipe";
constexpr const char* kFormats =
    "mov,matroska,webm,avi,asf,asf_o,flv,ogg,mpeg,mpegts,mxf,dv,rm,wtv,ivf,nut,h264,hevc,mpegvideo";
// Converts to linear light in floating point, compresses the highlights, then returns to BT.709 in
// 8 bits. The trailing comma lets a scale filter follow directly.
constexpr const char* kToneMap =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
    "format=yuv420p,";
// Must stay ascending: rungPublishable() treats index 0 as the lowest rung, and the published
// heights are listed in this order.
constexpr int kLadder[] = {360, 480, 720, 1080};

std::string str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing value or one of another type gives 0, so an unreadable width or height is later
// refused by checkProbe().
int integer(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

int rateFor(int h) {
  if (h >= 1080) return 6000;
  if (h >= 720) return 3000;
  if (h >= 480) return 1500;
  return 800;
}

}  // namespace

std::vector<std::string> probeArguments() {
  return {"-v", "error", "-protocol_whitelist", kProtocols, "-format_whitelist", kFormats,
          "-show_streams", "-show_format", "-of", "json", "/dev/fd/3"};
}

// Progress goes to standard output as key=value lines, twice a second, which also feeds the stall
// check in runTool(). The input must stay last, because ffmpeg applies the options before -i to
// the input.
std::vector<std::string> encodeCommonArguments() {
  return {"-progress", "pipe:1", "-stats_period", "0.5", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
          "-protocol_whitelist", kProtocols, "-format_whitelist", kFormats, "-i", "/dev/fd/3"};
}

// Key frames are forced every 4 s and scene-cut ones disabled, so segments can be cut at the same
// times in every rung. Quality is constant up to the rate cap, with a buffer of twice the rate:
// 3000 gives 3000k and 6000k. The "?" makes audio optional. An event playlist grows as segments
// finish and gets its end marker last, which rungPublishable() depends on.
std::vector<std::string> rungArguments(int videoIndex, const std::string& filter, int rate, const std::string& dir) {
  return {"-map", "0:" + std::to_string(videoIndex), "-map", "0:a:0?", "-sn", "-dn", "-vf", filter,
          "-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
          "-maxrate", std::to_string(rate) + "k", "-bufsize", std::to_string(2 * rate) + "k",
          "-pix_fmt", "yuv420p", "-profile:v", "high", "-force_key_frames", "expr:gte(t,n_forced*4)",
          "-sc_threshold", "0", "-threads", "2", "-c:a", "aac", "-b:a", "192k", "-ac", "2", "-ar", "48000",
          "-f", "hls", "-hls_time", "4", "-hls_playlist_type", "event",
          "-hls_flags", "independent_segments+temp_file", "-hls_segment_filename", dir + "/segment-%06d.ts",
          dir + "/index.m3u8"};
}

// The -2 keeps the aspect ratio with an even height: 1920 x 1080 becomes 480 x 270.
std::vector<std::string> posterArguments(int videoIndex, bool hdr, const std::string& posterPath) {
  return {"-map", "0:" + std::to_string(videoIndex), "-frames:v", "1", "-vf",
          std::string(hdr ? kToneMap : "") + "scale=480:-2", "-q:v", "4", posterPath};
}

std::vector<std::string> captionArguments(int captionIndex, const std::string& captionsPath) {
  return {"-map", "0:" + std::to_string(captionIndex), "-c:s", "webvtt", captionsPath};
}

Result<VideoProbe> parseProbe(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("Cannot read video metadata");
  VideoProbe p;
  auto streams = j.find("streams");
  if (streams != j.end() && !streams->is_array()) return fail("Cannot read video metadata");
  if (streams != j.end()) {
    // Counts streams of every type, because the "0:N" in the -map arguments refers to the position
    // among all of them.
    int index = 0;
    for (const auto& s : *streams) {
      if (!s.is_object()) return fail("Cannot read video metadata");
      std::string type = str(s, "codec_type"), codec = str(s, "codec_name");
      int attached = 0;
      if (auto d = s.find("disposition"); d != s.end() && d->is_object()) attached = integer(*d, "attached_pic");
      if (type == "audio" && codec != "aac" && codec != "mp3") p.audioCompatible = false;
      if (type == "video" && attached == 0 && p.videoIndex < 0) {
        p.videoIndex = index;
        p.width = integer(s, "width");
        p.height = integer(s, "height");
        p.codec = codec;
        p.pixelFormat = str(s, "pix_fmt");
        std::string transfer = str(s, "color_transfer");
        p.hdr = transfer == "smpte2084" || transfer == "arib-std-b67";
      }
      if (type == "subtitle" && p.captionIndex < 0 &&
          (codec == "subrip" || codec == "webvtt" || codec == "mov_text" || codec == "ass"))
        p.captionIndex = index;
      ++index;
    }
  }
  if (auto f = j.find("format"); f != j.end() && f->is_object()) {
    p.formatName = str(*f, "format_name");
    std::string d = str(*f, "duration");
    char* end = nullptr;
    double v = d.empty() ? 0 : std::strtod(d.c_str(), &end);
    // The whole text must be a number: "12.5" gives 12.5, while "N/A" stops at its first letter
    // and gives 0. An empty text leaves end null and also gives 0, which checkProbe() refuses.
    p.duration = (end != nullptr && *end == '\0' && v == v) ? v : 0;  // v == v: not NaN
  }
  return p;
}

Status checkProbe(const VideoProbe& p) {
  // The product is computed as double because two large int values could overflow.
  if (p.width < 2 || p.height < 2 || static_cast<double>(p.width) * p.height > kMaxVideoPixels ||
      !(p.duration > 0) || p.duration > kMaxVideoSeconds)
    return fail("Choose a video with a valid duration of up to 8 hours");
  return {};
}

bool directlyPlayable(const VideoProbe& p, std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : asciiLower(std::string(name.substr(dot)));
  // ffprobe reports this container as a comma-separated list of names, so "mov" is searched for
  // rather than compared.
  return p.codec == "h264" && p.pixelFormat == "yuv420p" && p.formatName.find("mov") != std::string::npos &&
         p.audioCompatible && (ext == ".mp4" || ext == ".m4v");
}

std::vector<Rung> videoLadder(int sourceWidth, int sourceHeight) {
  std::vector<int> heights;
  for (int h : kLadder)
    if (h <= sourceHeight) heights.push_back(h);
  // A 640 x 241 source gets a single rung of 636 x 240: 241 is rounded down to even, and the width
  // 637.3 becomes 637, then 636.
  if (heights.empty()) heights.push_back(sourceHeight - sourceHeight % 2);
  std::vector<Rung> out;
  for (int h : heights) {
    int w = static_cast<int>(static_cast<double>(sourceWidth) * h / sourceHeight);
    w -= w % 2;
    // A very narrow source could round to width 0: 2 x 1080 at height 360 gives 0.67, so 2 is the
    // minimum.
    out.push_back({h, std::max(2, w), rateFor(h)});
  }
  return out;
}

std::string rungFilter(const Rung& r, bool hdr) {
  return std::string(hdr ? kToneMap : "") + "scale=" + std::to_string(r.width) + ":" + std::to_string(r.height) +
         ":flags=lanczos,setsar=1";
}

// The bandwidth adds the 192 kbit/s audio to the video cap, so 720p states 3192000. The path is
// relative to the master playlist and must match the folder prepare() names after the height.
std::string variantText(const Rung& r) {
  return "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(r.rateKbps * 1000 + 192000) + ",RESOLUTION=" +
         std::to_string(r.width) + "x" + std::to_string(r.height) + "\n" + std::to_string(r.height) + "/index.m3u8\n";
}

std::string masterHeader() { return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n"; }

bool rungPublishable(std::size_t index, std::string_view playlist) {
  if (playlist.find("#EXT-X-ENDLIST") != std::string_view::npos) return true;
  if (index != 0) return false;
  // The second search starts one character past the first match, so a single segment is not
  // counted twice.
  auto first = playlist.find("#EXTINF:");
  return first != std::string_view::npos && playlist.find("#EXTINF:", first + 1) != std::string_view::npos;
}

std::optional<double> progressSeconds(std::string_view line) {
  constexpr std::string_view key = "out_time_us=";
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = line.substr(key.size());
  long long us = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), us);
  // Text such as "N/A" or trailing characters count as 0 rather than no value, so the caller still
  // gets a report and looks at the playlist; "out_time_us=1500000" gives 1.5.
  if (ec != std::errc() || ptr != rest.data() + rest.size()) us = 0;
  if (us < 0) return std::nullopt;
  return static_cast<double>(us) / 1'000'000.0;
}

}  // namespace wl::sharing
