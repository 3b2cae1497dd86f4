#!/usr/bin/env bash
# Video collections, in one run on this machine:
#  1. preparation of a SECONDS-second 1920 x 1080 H.264 / AAC source in Matroska (so not directly
#     playable): the time from the share's start until it is playable and until its preparation
#     ended (bench_video prepare), against one plain ffmpeg process that encodes the same 4-rung
#     HLS ladder with the same encoder settings in one go;
#  2. segment download throughput: every segment of the 1080 rendition, downloaded by CONNECTIONS
#     parallel curl processes, from nginx serving the working folder (sendfile), from the file
#     server alone and through the gateway in front of it (MiB/s over the batch's wall time).
#
# Environment: PREPARE (1; 0 measures the serving only), SECONDS_LONG (60), CONNECTIONS (4), THREADS (2), ROUNDS (3; each figure is the
# median, contenders take turns), BUILD (build-bench), BENCH_VIDEO (a built bench_video).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
SECONDS_LONG=${SECONDS_LONG:-60}
CONNECTIONS=${CONNECTIONS:-4}
THREADS=${THREADS:-2}
ROUNDS=${ROUNDS:-3}
FFMPEG=/usr/bin/ffmpeg

. "$ROOT/bench/lib.sh"
require_tools nginx curl python3 "$FFMPEG"
bench_program BENCH_VIDEO bench_video

make_work_dir bench-video
mkdir -p "$WORK/plain"
export TMPDIR=$WORK/tmp  # the working folders of the collections

SOURCE=$WORK/source.mkv
"$FFMPEG" -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$SECONDS_LONG" \
  -f lavfi -i "sine=frequency=440:duration=$SECONDS_LONG" -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p \
  -c:a aac -b:a 192k "$SOURCE"
echo "source: $(du -m "$SOURCE" | cut -f1) MiB, ${SECONDS_LONG} s, 1920x1080 H.264 / AAC in Matroska"

# 1. Preparation (PREPARE=0 skips it).
if [ "${PREPARE:-1}" != 0 ]; then
ours=$("$BENCH_VIDEO" prepare "$SOURCE")
ladder=()
i=0
for rung in "360 640 800" "480 852 1500" "720 1280 3000" "1080 1920 6000"; do
  read -r h w r <<<"$rung"
  mkdir -p "$WORK/plain/$h"
  ladder+=(-map "[v$i]" -map 0:a:0? -c:v libx264 -preset veryfast -crf 20 -maxrate "${r}k" -bufsize "$((2 * r))k"
    -pix_fmt yuv420p -profile:v high -force_key_frames "expr:gte(t,n_forced*4)" -sc_threshold 0 -threads 2
    -c:a aac -b:a 192k -ac 2 -ar 48000 -f hls -hls_time 4 -hls_playlist_type event
    -hls_flags independent_segments+temp_file -hls_segment_filename "$WORK/plain/$h/segment-%06d.ts"
    "$WORK/plain/$h/index.m3u8")
  filters+="[s$i]scale=$w:$h:flags=lanczos,setsar=1[v$i];"
  split+="[s$i]"
  i=$((i + 1))
done
start=$(date +%s.%N)
"$FFMPEG" -hide_banner -loglevel error -nostdin -y -i "$SOURCE" -filter_complex "[0:v:0]split=4$split;${filters%;}" "${ladder[@]}"
end=$(date +%s.%N)
plain=$(python3 -c "print(f'{$end - $start:.2f}')")
first=$(sed -E 's/playable ([0-9.]+) s.*/\1/' <<<"$ours")
total=$(sed -E 's/.*total ([0-9.]+) s.*/\1/' <<<"$ours")
echo
echo "preparation (seconds)                 wayloft   plain ffmpeg   ratio"
printf '%-36s %9s %14s %7.2f\n' "share start -> first playable" "$first" "$plain" "$(python3 -c "print($first / $plain)")"
printf '%-36s %9s %14s %7.2f\n' "total preparation (4 rungs, poster)" "$total" "$plain" "$(python3 -c "print($total / $plain)")"
echo "($ours)"
fi

# 2. Segment throughput.
"$BENCH_VIDEO" serve "$SOURCE" --threads "$THREADS" >"$WORK/urls" &
pids+=($!)
wait_for 300 '[ "$(wc -l <"$WORK/urls")" -ge 3 ]'
VIDEO_DIR=$(sed -n 1p "$WORK/urls")
SERVER_URL=$(sed -n 2p "$WORK/urls")
GATEWAY_URL=$(sed -n 3p "$WORK/urls")
chmod -R a+rX "$WORK/tmp"
PORT=$(free_port)
nginx_conf nginx "$THREADS" 1024 "$WORK/nginx-" <<CONF
  sendfile on;
  tcp_nopush on;
  default_type video/mp2t;
  server {
    listen 127.0.0.1:$PORT reuseport;
    root $VIDEO_DIR;
  }
CONF
start_nginx nginx
wait_for_port "$PORT"
NGINX_URL="http://127.0.0.1:$PORT/"
segments=$(cd "$VIDEO_DIR/1080" && ls segment-*.ts)
count=$(wc -w <<<"$segments")
bytes=$(cat "$VIDEO_DIR"/1080/segment-*.ts | wc -c)
cat "$VIDEO_DIR"/1080/segment-*.ts >/dev/null  # in the page cache for everyone

# CONNECTIONS curl processes, each fetching every segment once on one kept-alive connection.
paths=()
for s in $segments; do paths+=("1080/$s"); done
echo
compare_with_nginx "1080 rendition: $count segments, $(python3 -c "print(f'{$bytes / 1048576:.1f}')") MiB" "$bytes" \
  "$NGINX_URL" "$SERVER_URL" "$GATEWAY_URL" "${paths[@]}"
