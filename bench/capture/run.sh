#!/usr/bin/env bash
# Capture and encode of a 1080p screen at 30 frames a second on Xvfb: the desktop capture's
# encoder path (bench_capture) against ffmpeg's x11grab + libx264 with the same settings, in the
# same run, on the same moving picture. Prints CPU time per second of capture for both, and the
# capture-to-access-unit latency of ours.
#
#   bench/capture/run.sh            (SECONDS=10 ROUNDS=3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}
ROUNDS=${ROUNDS:-3}
bin=${BENCH_CAPTURE:-$repo/build-bench/bench/capture/bench_capture}
if [ -z "${BENCH_CAPTURE:-}" ]; then
  cmake -S "$repo" -B "$repo/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWAYLOFT_BENCH=ON \
    -DWAYLOFT_TESTS=OFF >/dev/null
  cmake --build "$repo/build-bench" --target bench_capture -j4 >/dev/null
fi

dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>/dev/null &
xvfb=$!
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; kill "$xvfb" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
for _ in $(seq 1 100); do [ -s "$dir/display" ] && break; sleep 0.05; done
export DISPLAY=":$(tr -d '\n' <"$dir/display")"

# A moving full-screen picture, so that every frame differs (a still screen encodes to nearly
# nothing and flatters both): GStreamer's moving test pattern drawn into an X window.
gst-launch-1.0 -q videotestsrc pattern=ball is-live=true ! video/x-raw,width=1920,height=1080,framerate=30/1 ! \
  videoconvert ! ximagesink sync=true >/dev/null 2>&1 &
pids+=($!)
sleep 2

ffmpeg_cpu() {
  # Same settings: 30 fps, 1920x1080, veryfast, zerolatency, no B-frames, Constrained Baseline,
  # 3.5 Mbit/s, keyframe every 60 frames, two threads.
  /usr/bin/time -f "%U %S" -o "$dir/time" ffmpeg -v error -f x11grab -framerate 30 -video_size 1920x1080 \
    -draw_mouse 1 -t "$SECONDS_PER_RUN" -i "$DISPLAY" -pix_fmt yuv420p -c:v libx264 -preset veryfast -tune zerolatency -bf 0 \
    -profile:v baseline -b:v 3500k -bufsize 500k -g 60 -threads 2 -f null - 2>/dev/null
  read -r u s <"$dir/time"
  python3 -c "print(f'{($u + $s) / $SECONDS_PER_RUN:.3f}')"
}

printf '%-7s %-14s %-14s %s\n' round "ours cpu/s" "ffmpeg cpu/s" "ours latency (p50 / p95 / max ms), fps"
for r in $(seq 1 "$ROUNDS"); do
  ours=$("$bin" "$SECONDS_PER_RUN" 1080)
  theirs=$(ffmpeg_cpu)
  cpu=$(sed -E 's/.*cpu_per_s=([0-9.]+).*/\1/' <<<"$ours")
  lat=$(sed -E 's/.*latency_ms_p50=([0-9.]+) latency_ms_p95=([0-9.]+) latency_ms_max=([0-9.]+).*/\1 \/ \2 \/ \3/' <<<"$ours")
  fps=$(sed -E 's/.*fps=([0-9.]+).*/\1/' <<<"$ours")
  printf '%-7s %-14s %-14s %s, %s\n' "$r" "$cpu" "$theirs" "$lat" "$fps"
done
