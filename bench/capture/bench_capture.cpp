// The desktop capture's encoder path on the X11 screen: ximagesrc, the capture's own encoder
// branch and access-unit conversion, for a fixed time. Prints the process's CPU time per second
// of capture and the latency from each frame's capture timestamp to its access unit leaving the
// encoder (median, 95th percentile, maximum), then the frame count.
//
//   bench_capture SECONDS [QUALITY]
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/linux/capture_rules.hpp"

namespace {

struct Stats {
  std::mutex mu;
  std::vector<double> latencyMs;
  std::size_t bytes = 0;
  GstElement* pipeline = nullptr;
  // Capture timestamps of the frames inside the encoder, oldest first: x264 without B-frames
  // gives its access units back in the order the frames went in. (The encoder's own output
  // timestamps carry an offset of its base class, so they cannot stand for the capture time.)
  std::deque<GstClockTime> inside;
  wl::desktop::AccessUnits units;
};

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
  auto* st = static_cast<Stats*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstClock* clock = gst_element_get_clock(st->pipeline);
  GstMapInfo map;
  if (clock != nullptr && gst_buffer_map(buf, &map, GST_MAP_READ)) {
    auto au = st->units.convert(map.data, map.size);
    GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(st->pipeline);
    std::lock_guard lock(st->mu);
    if (au && !st->inside.empty()) {
      st->latencyMs.push_back(static_cast<double>(GST_CLOCK_DIFF(st->inside.front(), now)) / 1e6);
      st->bytes += au->size();
    }
    if (!st->inside.empty()) st->inside.pop_front();
    gst_buffer_unmap(buf, &map);
  }
  if (clock != nullptr) gst_object_unref(clock);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  long lines = argc > 2 ? std::atol(argv[2]) : 1080;
  auto q = wl::desktop::qualityFor(lines);
  auto size = wl::desktop::outputSize(q, 16.0 / 9.0);
  std::string desc = "ximagesrc use-damage=false show-pointer=true ! video/x-raw,framerate=" + std::to_string(q.fps) +
                     "/1 ! " + wl::desktop::encoderBranch(q, size);
  GError* err = nullptr;
  Stats st;
  st.pipeline = gst_parse_launch(desc.c_str(), &err);
  if (st.pipeline == nullptr || err != nullptr) {
    std::fprintf(stderr, "bench_capture: %s\n", err != nullptr ? err->message : "no pipeline");
    return 1;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(st.pipeline), "video");
  GstElement* enc = gst_bin_get_by_name(GST_BIN(st.pipeline), "enc");
  GstPad* encIn = gst_element_get_static_pad(enc, "sink");
  gst_pad_add_probe(encIn, GST_PAD_PROBE_TYPE_BUFFER, +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* s = static_cast<Stats*>(data);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard lock(s->mu);
    s->inside.push_back(GST_BUFFER_PTS(b));
    return GST_PAD_PROBE_OK;
  }, &st, nullptr);
  gst_object_unref(encIn);
  gst_object_unref(enc);
  GstAppSinkCallbacks cb{};
  cb.new_sample = onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, &st, nullptr);
  gst_element_set_state(st.pipeline, GST_STATE_PLAYING);
  // The first second (encoder start, first keyframe) is not measured.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    std::lock_guard lock(st.mu);
    st.latencyMs.clear();
    st.bytes = 0;
  }
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = cpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<double> lat;
  std::size_t bytes;
  {
    std::lock_guard lock(st.mu);
    lat = st.latencyMs;
    bytes = st.bytes;
  }
  gst_element_set_state(st.pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(st.pipeline);
  std::sort(lat.begin(), lat.end());
  auto at = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))]; };
  std::printf("cpu_per_s=%.3f fps=%.1f latency_ms_p50=%.1f latency_ms_p95=%.1f latency_ms_max=%.1f kbit_per_s=%.0f "
              "size=%dx%d\n",
              cpu / wall, static_cast<double>(lat.size()) / wall, at(0.5), at(0.95), lat.empty() ? 0.0 : lat.back(),
              static_cast<double>(bytes) * 8 / wall / 1000, size.width, size.height);
  return 0;
}
