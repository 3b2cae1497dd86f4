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

for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done
if [ -z "${BENCH_FILES:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DWAYLOFT_BENCH=ON -DWAYLOFT_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target bench_files >/dev/null
  BENCH_FILES=$BUILD/bench/files/bench_files
fi

WORK=$(mktemp -d /tmp/wayloft-bench-files-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

chmod 755 "$WORK"
mkdir -p "$WORK/www" "$WORK/tmp"
chmod 1777 "$WORK/tmp"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$WORK/www/large.bin"
chmod 644 "$WORK/www/large.bin"
cat "$WORK/www/large.bin" >/dev/null  # in the page cache for everyone

PORT=$(python3 -c '
import random, socket
# Below the ephemeral range: a port the system hands out to bind(0) meanwhile cannot take it.
while True:
    port = random.randrange(20000, 32000)
    try:
        socket.socket().bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass')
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
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi;
  scgi_temp_path $WORK/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$PORT reuseport;
    root $WORK/www;
  }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" &
pids+=($!)
"$BENCH_FILES" serve "$WORK/www/large.bin" --threads "$THREADS" >"$WORK/urls" &
pids+=($!)
for _ in $(seq 1 200); do
  [ "$(wc -l <"$WORK/urls")" -ge 2 ] && curl -s -o /dev/null "http://127.0.0.1:$PORT/large.bin" -r 0-0 && break
  sleep 0.05
done
NGINX_URL="http://127.0.0.1:$PORT/large.bin"
SERVER_URL=$(sed -n 1p "$WORK/urls")
GATEWAY_URL=$(sed -n 2p "$WORK/urls")

# CONNECTIONS downloads at once; MiB/s of all of them over the batch's wall time.
batch() {
  local url=$1 start end c=()
  start=$(date +%s.%N)
  for _ in $(seq 1 "$CONNECTIONS"); do curl -s -f -o /dev/null "$url" & c+=($!); done
  for p in "${c[@]}"; do wait "$p" || { echo "run.sh: a download from $url failed" >&2; exit 1; }; done
  end=$(date +%s.%N)
  python3 -c "print(f'{$CONNECTIONS * $SIZE_MIB / ($end - $start):.0f}')"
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
printf '%s MiB file, %s connections, MiB/s (median of %s rounds: %s)\n' "$SIZE_MIB" "$CONNECTIONS" "$ROUNDS" "nginx ${results[nginx]}| server ${results[server]}| gateway ${results[gateway]}"
printf '%-28s %8s\n' "nginx (sendfile)" "$n"
printf '%-28s %8s %6.2f\n' "file server" "$s" "$(python3 -c "print($s / $n)")"
printf '%-28s %8s %6.2f\n' "gateway + file server" "$g" "$(python3 -c "print($g / $n)")"
echo
"$BENCH_FILES" thumbnails --rounds 5
