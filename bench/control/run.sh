#!/usr/bin/env bash
# Control server benchmarks: time from start to the printed dashboard URL (hyperfine), resident
# memory when idle with no tunnels, and GET /api/state throughput and p99 latency (wrk), next to
# nginx serving the same JSON body as a static file on the same machine in the same run.
# Usage: bench/control/run.sh [build-folder]   (needs wrk, hyperfine, nginx: scripts/install-deps)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
bin=$build/wayloft
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config

echo "== start to printed URL (includes the shutdown after it)"
hyperfine --warmup 3 --runs 30 --export-json "$work/start.json" "$root/bench/control/start-once.sh $bin" >/dev/null
python3 - "$work/start.json" <<'PY' 2>/dev/null || jq -r '.results[0] | "mean \(.mean*1000) ms"' "$work/start.json"
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(f"start-to-URL: mean {r['mean']*1000:.1f} ms, min {r['min']*1000:.1f} ms, max {r['max']*1000:.1f} ms")
PY

echo "== idle memory"
coproc APP { exec "$bin" -headless 2>/dev/null; }
read -r url <&"${APP[0]}"
pid=$APP_PID
sleep 1
grep -E 'VmRSS|Threads' /proc/$pid/status | tr -s ' \t' ' '
addr=${url#http://}; addr=${addr%%/*}; token=${url#*#}

echo "== GET /api/state (wrk -t2 -c32 -d10s)"
curl -s -H "Authorization: Bearer $token" "http://$addr/api/state" > "$work/state.json"
wrk -t2 -c32 -d10s --latency -H "Authorization: Bearer $token" "http://$addr/api/state" > "$work/wayloft.txt"

mkdir -p "$work/nginx/html" "$work/nginx/logs"
cp "$work/state.json" "$work/nginx/html/state.json"
port=$((20000 + RANDOM % 20000))
cat > "$work/nginx/nginx.conf" <<NGINX
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$port;
    root $work/nginx/html;
    location / { add_header Cache-Control no-store; }
  }
}
NGINX
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/state.json" && break; sleep 0.1; done
wrk -t2 -c32 -d10s --latency "http://127.0.0.1:$port/state.json" > "$work/nginx.txt"

summary() {
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$1")
  p99=$(awk '$1=="99%" {print $2}' "$1")
  printf '%-28s %12s req/s   p99 %s\n' "$2" "$rps" "$p99"
}
summary "$work/wayloft.txt" "wayloft GET /api/state"
summary "$work/nginx.txt" "nginx static same body"
kill -INT $pid; wait $pid || true
