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

for tool in nginx curl python3 "$FFMPEG"; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done
if [ -z "${BENCH_VIDEO:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DWAYLOFT_BENCH=ON -DWAYLOFT_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target bench_video >/dev/null
  BENCH_VIDEO=$BUILD/bench/video/bench_video
fi

WORK=$(mktemp -d /tmp/wayloft-bench-video-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
chmod 755 "$WORK"
mkdir -p "$WORK/tmp" "$WORK/plain"
chmod 1777 "$WORK/tmp"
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
for spec in "360 640 800" "480 852 1500" "720 1280 3000" "1080 1920 6000"; do
  read -r h w r <<<"$spec"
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
for _ in $(seq 1 6000); do [ "$(wc -l <"$WORK/urls")" -ge 3 ] && break; sleep 0.05; done
VIDEO_DIR=$(sed -n 1p "$WORK/urls")
SERVER_URL=$(sed -n 2p "$WORK/urls")
GATEWAY_URL=$(sed -n 3p "$WORK/urls")
chmod -R a+rX "$WORK/tmp"
# A free port can be taken by someone else before nginx binds it: try a few.
for attempt in 1 2 3 4 5; do
  PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$WORK/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/nginx-body;
  proxy_temp_path $WORK/nginx-proxy;
  fastcgi_temp_path $WORK/nginx-fastcgi;
  uwsgi_temp_path $WORK/nginx-uwsgi;
  scgi_temp_path $WORK/nginx-scgi;
  default_type video/mp2t;
  server {
    listen 127.0.0.1:$PORT reuseport;
    root $VIDEO_DIR;
  }
}
CONF
  nginx -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" 2>/dev/null &
  nginx_pid=$!
  up=0
  for _ in $(seq 1 100); do
    if curl -s --max-time 2 -o /dev/null "http://127.0.0.1:$PORT/"; then up=1; break; fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ "$up" = 1 ]; then pids+=("$nginx_pid"); break; fi
  wait "$nginx_pid" 2>/dev/null || true
done
[ "$up" = 1 ] || { echo "run.sh: nginx did not start" >&2; exit 1; }
NGINX_URL="http://127.0.0.1:$PORT/"
segments=$(cd "$VIDEO_DIR/1080" && ls segment-*.ts)
count=$(wc -w <<<"$segments")
bytes=$(cat "$VIDEO_DIR"/1080/segment-*.ts | wc -c)
cat "$VIDEO_DIR"/1080/segment-*.ts >/dev/null  # in the page cache for everyone

# CONNECTIONS curl processes, each fetching every segment once on one kept-alive connection.
batch() {
  local base=$1 start end c=() args=()
  for s in $segments; do args+=(-o /dev/null "${base}1080/$s"); done
  start=$(date +%s.%N)
  for _ in $(seq 1 "$CONNECTIONS"); do curl -s -f "${args[@]}" & c+=($!); done
  for p in "${c[@]}"; do wait "$p" || { echo "run.sh: a download from $base failed" >&2; exit 1; }; done
  end=$(date +%s.%N)
  python3 -c "print(f'{$CONNECTIONS * $bytes / 1048576 / ($end - $start):.0f}')"
}
declare -A results
for round in $(seq 1 "$ROUNDS"); do
  for who in nginx server gateway; do
    case $who in nginx) url=$NGINX_URL ;; server) url=$SERVER_URL ;; gateway) url=$GATEWAY_URL ;; esac
    results[$who]+="$(batch "$url") "
  done
done
median() { python3 -c "import statistics, sys; print(int(statistics.median(float(x) for x in sys.argv[1:])))" $1; }
n=$(median "${results[nginx]}") s=$(median "${results[server]}") g=$(median "${results[gateway]}")
echo
printf '1080 rendition: %s segments, %s MiB, %s connections, MiB/s (median of %s rounds: %s)\n' "$count" \
  "$(python3 -c "print(f'{$bytes / 1048576:.1f}')")" "$CONNECTIONS" "$ROUNDS" \
  "nginx ${results[nginx]}| server ${results[server]}| gateway ${results[gateway]}"
printf '%-28s %8s\n' "nginx (sendfile)" "$n"
printf '%-28s %8s %6.2f\n' "file server" "$s" "$(python3 -c "print($s / $n)")"
printf '%-28s %8s %6.2f\n' "gateway + file server" "$g" "$(python3 -c "print($g / $n)")"
