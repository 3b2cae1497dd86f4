#!/usr/bin/env bash
# User-space instructions per proxied request of the gateway, counted by callgrind (repeatable
# where timings on a shared machine are not): an nginx origin with a 1 KiB file, the gateway
# under valgrind, REQUESTS requests over 4 kept-alive connections, then the total instructions
# over the requests and the functions that cost the most (inclusive).
#
# Environment: REQUESTS (20000), THREADS (2), AUTH (0; 1: with Basic authentication), BENCH_GATEWAY
# (a built bench_gateway; otherwise build-bench's), OUT (a file to keep the profile in), TOP (40 functions).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BENCH_GATEWAY=${BENCH_GATEWAY:-$ROOT/build-bench/bench/gateway/bench_gateway}
REQUESTS=${REQUESTS:-20000}
THREADS=${THREADS:-2}
AUTH=${AUTH:-0}
. "$ROOT/bench/lib.sh"
require_tools --no-hint nginx valgrind callgrind_annotate python3 curl
make_work_dir callgrind
mkdir -p "$WORK/www"
head -c 1024 /dev/urandom >"$WORK/www/small.bin"
chmod 644 "$WORK/www/small.bin"
PORT=$(free_port)
nginx_conf origin 2 1024 "$WORK/tmp/" <<CONF
  keepalive_requests 1000000000;
  server { listen 127.0.0.1:$PORT; root $WORK/www; }
CONF
start_nginx origin
auth=()
header=()
if [ "$AUTH" = 1 ]; then
  auth=(--auth bench:bench-password-1)
  header=(-H "Authorization: Basic $(printf '%s' bench:bench-password-1 | base64)")
fi
valgrind --tool=callgrind --callgrind-out-file="$WORK/callgrind.out" "$BENCH_GATEWAY" \
  "http://127.0.0.1:$PORT" --threads "$THREADS" "${auth[@]}" >"$WORK/addr" 2>"$WORK/valgrind.log" &
pids+=($!)
VG=$!
wait_for 60 '[ -s "$WORK/addr" ]'
ADDR=$(head -1 "$WORK/addr")
curl -s -o /dev/null "${header[@]}" "http://127.0.0.1:$PORT/small.bin"
python3 - "$ADDR" "$REQUESTS" "${header[@]}" <<'PY'
import socket, sys, threading
host, port = sys.argv[1].rsplit(":", 1)
total = int(sys.argv[2])
extra = "".join(h + "\r\n" for h in sys.argv[4::2]) if len(sys.argv) > 3 else ""
request = f"GET /small.bin HTTP/1.1\r\nHost: {host}\r\nCF-Connecting-IP: 203.0.113.7\r\n{extra}\r\n".encode()
def client(n):
    s = socket.create_connection((host, int(port)))
    for _ in range(n):
        s.sendall(request)
        data = b""
        while True:
            data += s.recv(65536)
            head, sep, body = data.partition(b"\r\n\r\n")
            if sep:
                length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
                if len(body) >= length:
                    break
        if not head.startswith(b"HTTP/1.1 200"):
            raise SystemExit("answer " + head.split(b"\r\n")[0].decode())
threads = [threading.Thread(target=client, args=(total // 4,)) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
PY
kill -INT "$VG"
wait "$VG" || true
[ -n "${OUT:-}" ] && cp "$WORK/callgrind.out" "$OUT"
total=$(grep -m1 -E '^(summary|totals):' "$WORK/callgrind.out" | awk '{print $2}')
echo "instructions per request: $((total / REQUESTS)) ($total over $REQUESTS requests, $THREADS threads, auth $AUTH)"
callgrind_annotate --inclusive=yes "$WORK/callgrind.out" 2>/dev/null | grep -E "^ *[0-9,]+ \(" | head -"${TOP:-40}" || true  # head closes the pipe early
