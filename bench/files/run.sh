#!/usr/bin/env bash
# Download throughput of one large shared file, in one run on loopback: nginx serving the file with
# sendfile, the file server alone, and the gateway in front of the file server, each loaded with
# CONNECTIONS parallel curl downloads of the whole file (total MiB/s over the wall time of the
# batch). Then the thumbnail times of a 20 MiB JPEG and a 4000 x 3000 PNG.
#
# Environment: SIZE_MIB (1024), CONNECTIONS (4), THREADS (file server and gateway I/O threads, and
# nginx workers: 2), ROUNDS (3; each figure is the median, contenders take turns), BUILD
# (build-bench), BENCH_FILES (a built bench_files; otherwise it is built here).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
SIZE_MIB=${SIZE_MIB:-1024}
CONNECTIONS=${CONNECTIONS:-4}
THREADS=${THREADS:-2}
ROUNDS=${ROUNDS:-3}

. "$ROOT/bench/lib.sh"
require_tools nginx curl python3
bench_program BENCH_FILES bench_files

make_work_dir bench-files
mkdir -p "$WORK/www"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$WORK/www/large.bin"
chmod 644 "$WORK/www/large.bin"
cat "$WORK/www/large.bin" >/dev/null  # in the page cache for everyone

PORT=$(free_port)
nginx_conf nginx "$THREADS" 1024 "$WORK/tmp/" <<CONF
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$PORT reuseport;
    root $WORK/www;
  }
CONF
start_nginx nginx
"$BENCH_FILES" serve "$WORK/www/large.bin" --threads "$THREADS" >"$WORK/urls" &
pids+=($!)
wait_for 10 '[ "$(wc -l <"$WORK/urls")" -ge 2 ]'
wait_for_port "$PORT"
NGINX_URL="http://127.0.0.1:$PORT/large.bin"
SERVER_URL=$(sed -n 1p "$WORK/urls")
GATEWAY_URL=$(sed -n 2p "$WORK/urls")

compare_with_nginx "$SIZE_MIB MiB file" $((SIZE_MIB * 1024 * 1024)) "$NGINX_URL" "$SERVER_URL" "$GATEWAY_URL"
echo
"$BENCH_FILES" thumbnails --rounds 5
