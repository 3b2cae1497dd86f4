// The capture's arithmetic and byte formats, apart from GStreamer: the settings of each session
// quality, the size a source is scaled to, and the access units handed to the logic (H.264 Annex B
// with four-byte start codes, parameter sets ahead of every IDR picture).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wl::desktop {

struct Quality {
  int lines = 1080;        // 720, 1080 or 1440
  int widthLimit = 1920;
  int fps = 30;
  int bitrate = 3'500'000;  // bit/s
  int keyframeInterval = 60;  // frames: a keyframe at least every two seconds
  uint32_t fallbackSamples = 3000;  // one frame in 90 kHz ticks, when a frame has no duration
};

// 720 and 1440 are themselves; every other value, a missing one included, is 1080.
Quality qualityFor(long lines);

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// The picture size for a source of width ÷ height `ratio`: `lines` high unless that is wider than
// the quality's limit; both even (the encoder's 4:2:0 needs it), at least 2, and never more than
// `lines` high.
Size outputSize(const Quality& q, double ratio);

// The GStreamer description of the encoding half of every capture pipeline, from raw video to an
// appsink named "video" that receives access units (the benchmark runs the same one).
std::string encoderBranch(const Quality& q, Size size);

// Turns one encoded buffer (Annex B, start codes of three or four bytes) into the access unit
// the logic takes: every NAL unit behind 00 00 00 01, trailing zero bytes dropped, and the
// sequence and picture parameter sets written ahead of an IDR picture that lacks them (the last
// ones seen are kept for that). None for a buffer with no NAL unit in it.
class AccessUnits {
 public:
  std::optional<std::vector<uint8_t>> convert(const uint8_t* data, std::size_t size, bool* keyframe = nullptr);

 private:
  std::vector<uint8_t> sps_, pps_;
};

// The NAL unit types of an Annex B access unit with four-byte start codes, in order; empty when
// anything in it is not behind such a start code. For tests and the benchmark.
std::vector<int> nalTypes(const std::vector<uint8_t>& au);

}  // namespace wl::desktop
