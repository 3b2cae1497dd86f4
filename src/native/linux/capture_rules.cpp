#include "native/linux/capture_rules.hpp"

#include <algorithm>
#include <cmath>

namespace wl::desktop {

Quality qualityFor(long lines) {
  if (lines == 720) return {720, 1280, 15, 1'500'000, 30, 6000};
  if (lines == 1440) return {1440, 2560, 30, 6'000'000, 60, 3000};
  return {};
}

Size outputSize(const Quality& q, double ratio) {
  if (!(ratio > 0) || !std::isfinite(ratio)) ratio = 16.0 / 9.0;
  double w = q.lines * ratio;
  if (w > q.widthLimit) w = q.widthLimit;
  int width = std::max(static_cast<int>(w) & ~1, 2);
  // A source far taller than wide would otherwise ask for a picture millions of lines high once
  // its width reaches the minimum: the height stays within the quality's lines.
  double h = std::min(width / ratio, static_cast<double>(q.lines));
  int height = std::max(static_cast<int>(h) & ~1, 2);
  return {width, height};
}

// The encoding half of every pipeline, from raw video to access units: scale to the session's
// size, convert to 4:2:0, encode in real time. speed-preset "veryfast" keeps a 1080p30 screen
// well inside one core; rc-lookahead 0 and sync-lookahead 0 come with zerolatency, so each frame
// leaves the encoder before the next arrives. key-int-max is the keyframe interval; keyframes on
// request come through force-key-unit events.
std::string encoderBranch(const Quality& q, Size size) {
  return "videoconvert n-threads=2 ! videoscale ! video/x-raw,format=I420,width=" + std::to_string(size.width) +
         ",height=" + std::to_string(size.height) +
         ",pixel-aspect-ratio=1/1 ! queue max-size-buffers=3 leaky=downstream ! "
         "x264enc name=enc tune=zerolatency speed-preset=veryfast bframes=0 byte-stream=true aud=false "
         "threads=2 bitrate=" + std::to_string(q.bitrate / 1000) + " vbv-buf-capacity=500 key-int-max=" +
         std::to_string(q.keyframeInterval) +
         " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au ! "
         "appsink name=video sync=false max-buffers=8 drop=false emit-signals=false";
}

namespace {

struct Nal {
  const uint8_t* data;
  std::size_t size;
  int type() const { return data[0] & 0x1f; }
};

std::vector<Nal> split(const uint8_t* p, std::size_t n) {
  std::vector<Nal> out;
  std::size_t i = 0, start = std::string::npos;
  auto finish = [&](std::size_t end) {
    if (start == std::string::npos) return;
    while (end > start && p[end - 1] == 0) --end;  // trailing_zero_8bits, or the next code's zero
    if (end > start) out.push_back({p + start, end - start});
  };
  while (i + 3 <= n) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      finish(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  finish(n);
  return out;
}

void append(std::vector<uint8_t>& out, const uint8_t* d, std::size_t n) {
  static const uint8_t code[4] = {0, 0, 0, 1};
  out.insert(out.end(), code, code + 4);
  out.insert(out.end(), d, d + n);
}

}  // namespace

std::optional<std::vector<uint8_t>> AccessUnits::convert(const uint8_t* data, std::size_t size, bool* keyframe) {
  auto nals = split(data, size);
  if (nals.empty()) return std::nullopt;
  bool hasSPS = false, hasPPS = false, idr = false;
  for (const auto& n : nals) {
    if (n.type() == 7) {
      sps_.assign(n.data, n.data + n.size);
      hasSPS = true;
    } else if (n.type() == 8) {
      pps_.assign(n.data, n.data + n.size);
      hasPPS = true;
    } else if (n.type() == 5) {
      idr = true;
    }
  }
  std::vector<uint8_t> out;
  out.reserve(size + 16 + sps_.size() + pps_.size());
  if (idr && !(hasSPS && hasPPS) && !sps_.empty() && !pps_.empty()) {
    append(out, sps_.data(), sps_.size());
    append(out, pps_.data(), pps_.size());
    for (const auto& n : nals)
      if (n.type() != 7 && n.type() != 8) append(out, n.data, n.size);
  } else {
    for (const auto& n : nals) append(out, n.data, n.size);
  }
  if (keyframe != nullptr) *keyframe = idr;
  return out;
}

std::vector<int> nalTypes(const std::vector<uint8_t>& au) {
  std::vector<int> types;
  std::size_t i = 0;
  while (i < au.size()) {
    if (i + 5 > au.size() || au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 0 || au[i + 3] != 1) return {};
    i += 4;
    types.push_back(au[i] & 0x1f);
    std::size_t next = i;
    while (next + 4 <= au.size() && !(au[next] == 0 && au[next + 1] == 0 && au[next + 2] == 0 && au[next + 3] == 1))
      ++next;
    i = next + 4 <= au.size() ? next : au.size();
  }
  return types;
}

}  // namespace wl::desktop
