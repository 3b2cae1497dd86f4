#!/usr/bin/env bash
# The gateway against nginx as the equivalent reverse proxy, in one run on loopback: a 1 KiB static
# answer under wrk (requests per second, p99 latency) and one large download with curl, each
# measured directly from the origin, through nginx and through the gateway, with Basic
# authentication off and on. Prints a side-by-side table with ratios.
#
# Then, with IDLE connections (10000) held open on the gateway after one request each, its resident
# memory before and after and its wrk rate alongside (the same for nginx as the reference).
#
# Environment: WORKERS (the worker counts to compare, "2 4": one table each; THREADS runs one),
# DURATION (10s), CONNECTIONS (64), WRK_THREADS (4), ROUNDS (5; each figure is the median),
# LARGE_MIB (256), IDLE (10000; 0 skips that run), PACE_SHARE (0.8: the paced load's rate, as a share
# of nginx's wrk rate in the same round; 0 skips it), REFERENCES (1; 0 leaves out the bare relay's
# and the lean proxy's rows, which only serve for comparison), BUILD (build folder, build-bench),
# BENCH_GATEWAY (a built bench_gateway; otherwise it is built here), BENCH_GATEWAY_B (a second build,
# measured after the first in every round and shown against it: for weighing a change).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
IDLE=${IDLE:-10000}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-4}
LARGE_MIB=${LARGE_MIB:-256}
ORIGIN_WORKERS=${ORIGIN_WORKERS:-4}
ROUNDS=${ROUNDS:-5}
USER_NAME=bench
PASSWORD=bench-password-1

. "$ROOT/bench/lib.sh"
require_tools nginx wrk curl python3
bench_program BENCH_GATEWAY bench_gateway
export BENCH_GATEWAY
# The bare relay (bench_relay.cpp): the least any proxy pays here; the lean proxy (bench_lean.cpp):
# the gateway's header work with nothing else. References, for comparison.
if [ -z "${BENCH_RELAY:-}" ]; then
  cmake --build "$BUILD" --target bench_relay >/dev/null
  BENCH_RELAY=$BUILD/bench/gateway/bench_relay
fi
if [ -z "${BENCH_LEAN:-}" ]; then
  cmake --build "$BUILD" --target bench_lean >/dev/null
  BENCH_LEAN=$BUILD/bench/gateway/bench_lean
fi
# The paced load (bench_pace.cpp): latencies of nginx and the gateway at one request rate.
if [ -z "${BENCH_PACE:-}" ]; then
  cmake --build "$BUILD" --target bench_pace >/dev/null
  BENCH_PACE=$BUILD/bench/gateway/bench_pace
fi
PACE_SHARE=${PACE_SHARE:-0.8}
REFERENCES=${REFERENCES:-1}
export BENCH_RELAY BENCH_LEAN BENCH_PACE PACE_SHARE REFERENCES
if [ -z "${THREADS:-}" ]; then
  for workers in ${WORKERS:-2 4}; do THREADS=$workers "$0"; done
  exit 0
fi

make_work_dir bench-gateway

# When there are cores enough, every party gets its own: the origin, the proxy under test (nginx
# or the gateway, THREADS cores) and the load generator never compete for a core.
pin_origin=() pin_proxy=() pin_client=()
cores=$(nproc)
# The cores the parties run on (all of them when not pinned), whose steal time is reported.
used_cores=$((cores - 1))
if command -v taskset >/dev/null && [ "$cores" -ge $((ORIGIN_WORKERS + THREADS + WRK_THREADS)) ]; then
  pin_origin=(taskset -c "0-$((ORIGIN_WORKERS - 1))")
  pin_proxy=(taskset -c "$ORIGIN_WORKERS-$((ORIGIN_WORKERS + THREADS - 1))")
  pin_client=(taskset -c "$((ORIGIN_WORKERS + THREADS))-$((ORIGIN_WORKERS + THREADS + WRK_THREADS - 1))")
  used_cores=$((ORIGIN_WORKERS + THREADS + WRK_THREADS - 1))
fi

ORIGIN_PORT=$(free_port)
PROXY_PORT=$(free_port)
PROXY_AUTH_PORT=$(free_port)
PROXY_UNBUFFERED_PORT=$(free_port)

mkdir -p "$WORK/www"
head -c 1024 /dev/urandom >"$WORK/www/small.bin"
head -c $((LARGE_MIB * 1024 * 1024)) /dev/urandom >"$WORK/www/large.bin"
chmod 644 "$WORK/www/"*

# reuseport: the kernel spreads connections evenly over nginx's workers; with one shared listener
# one worker may take most of wrk's connections and leave the other idle.
nginx_conf origin "$ORIGIN_WORKERS" 16384 "$WORK/tmp/origin-" <<EOF
  keepalive_requests 1000000000;
  keepalive_timeout 75s;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$ORIGIN_PORT reuseport;
    root $WORK/www;
    location / { add_header Cache-Control "public, max-age=60"; }
  }
EOF

# The same rewriting as the gateway: Host of the origin, forwarding headers from
# CF-Connecting-IP and the visitor's Host, every answer's Cache-Control replaced.
cat >"$WORK/proxy-common.conf" <<EOF
proxy_pass http://origin;
proxy_http_version 1.1;
proxy_set_header Connection "";
proxy_set_header Host 127.0.0.1:$ORIGIN_PORT;
proxy_set_header X-Forwarded-For \$http_cf_connecting_ip;
proxy_set_header X-Forwarded-Host \$http_host;
proxy_set_header X-Forwarded-Proto https;
proxy_set_header Forwarded "";
proxy_hide_header Cache-Control;
add_header Cache-Control "private, no-store" always;
EOF

# Salted SHA-1 ({SSHA}, RFC 2307 syntax): like the gateway, one salted digest per request.
python3 - "$USER_NAME" "$PASSWORD" >"$WORK/htpasswd" <<'EOF'
import base64, hashlib, os, sys
salt = os.urandom(8)
digest = hashlib.sha1(sys.argv[2].encode() + salt).digest()
print(sys.argv[1] + ":{SSHA}" + base64.b64encode(digest + salt).decode())
EOF
chmod 644 "$WORK/htpasswd"

nginx_conf proxy "$THREADS" 16384 "$WORK/tmp/proxy-" <<EOF
  keepalive_requests 1000000000;
  keepalive_timeout 75s;
  upstream origin {
    server 127.0.0.1:$ORIGIN_PORT;
    keepalive 64;
    keepalive_requests 1000000000;
  }
  server {
    listen 127.0.0.1:$PROXY_PORT reuseport;
    location / {
      include $WORK/proxy-common.conf;
    }
  }
  server {
    listen 127.0.0.1:$PROXY_AUTH_PORT reuseport;
    location / {
      auth_basic "Wayloft";
      auth_basic_user_file $WORK/htpasswd;
      include $WORK/proxy-common.conf;
      proxy_set_header Authorization "";
    }
  }
  server {
    listen 127.0.0.1:$PROXY_UNBUFFERED_PORT reuseport;
    location / {
      include $WORK/proxy-common.conf;
      proxy_buffering off;
    }
  }
EOF

start_nginx origin "${pin_origin[@]}"
start_nginx proxy "${pin_proxy[@]}"

start_gateway() {
  local out=$1
  shift
  "${pin_proxy[@]}" "$BENCH_GATEWAY" "http://127.0.0.1:$ORIGIN_PORT" --threads "$THREADS" "$@" >"$out" &
  pids+=($!)
}
start_gateway "$WORK/gateway.addr"
GATEWAY_PID=${pids[-1]}
start_gateway "$WORK/gateway-auth.addr" --auth "$USER_NAME:$PASSWORD"
GATEWAY_AUTH_PID=${pids[-1]}
BENCH_GATEWAY_B=${BENCH_GATEWAY_B:-}
if [ -n "$BENCH_GATEWAY_B" ]; then
  BENCH_GATEWAY=$BENCH_GATEWAY_B start_gateway "$WORK/gateway-b.addr"
  GATEWAY_B_PID=${pids[-1]}
fi
"${pin_proxy[@]}" "$BENCH_RELAY" "http://127.0.0.1:$ORIGIN_PORT" --threads "$THREADS" >"$WORK/relay.addr" &
pids+=($!)
RELAY_PID=$!
"${pin_proxy[@]}" "$BENCH_LEAN" "http://127.0.0.1:$ORIGIN_PORT" --threads "$THREADS" >"$WORK/lean.addr" &
pids+=($!)
LEAN_PID=$!

wait_for 10 '[ -s "$WORK/gateway.addr" ] && [ -s "$WORK/gateway-auth.addr" ] && { [ -z "$BENCH_GATEWAY_B" ] || [ -s "$WORK/gateway-b.addr" ]; } && [ -s "$WORK/relay.addr" ] && [ -s "$WORK/lean.addr" ]'
RELAY=$(head -1 "$WORK/relay.addr")
LEAN=$(head -1 "$WORK/lean.addr")
GATEWAY=$(head -1 "$WORK/gateway.addr")
GATEWAY_AUTH=$(head -1 "$WORK/gateway-auth.addr")
[ -z "$BENCH_GATEWAY_B" ] || GATEWAY_B=$(head -1 "$WORK/gateway-b.addr")
for port in $ORIGIN_PORT $PROXY_PORT $PROXY_AUTH_PORT $PROXY_UNBUFFERED_PORT; do
  wait_for_port "$port"
done

AUTH_HEADER="Authorization: Basic $(printf '%s' "$USER_NAME:$PASSWORD" | base64)"
# Every target must answer 200 with the right credentials (and refuse without them).
check() {
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' "${@:2}")
  [ "$code" = "$1" ] || { echo "run.sh: expected $1 from ${*:2}, got $code" >&2; exit 1; }
}
check 200 "http://127.0.0.1:$PROXY_PORT/small.bin"
check 200 "http://$GATEWAY/small.bin"
[ -z "$BENCH_GATEWAY_B" ] || check 200 "http://$GATEWAY_B/small.bin"
check 200 "http://$RELAY/small.bin"
check 200 "http://$LEAN/small.bin"
check 401 "http://127.0.0.1:$PROXY_AUTH_PORT/small.bin"
check 401 "http://$GATEWAY_AUTH/small.bin"
check 200 -H "$AUTH_HEADER" "http://127.0.0.1:$PROXY_AUTH_PORT/small.bin"
check 200 -H "$AUTH_HEADER" "http://$GATEWAY_AUTH/small.bin"

# The sum over processes PID... of the number the awk PROGRAM prints from /proc/PID/FILE.
proc_sum() {
  local file=$1 program=$2 total=0 p
  shift 2
  for p in "$@"; do
    total=$((total + $(awk "$program" "/proc/$p/$file")))
  done
  echo "$total"
}
# "<steal> <total>": clock ticks of cores 0 to $used_cores so far, those the hypervisor gave to
# others while the machine wanted them (steal) and all of them.
steal_ticks() {
  awk -v last="$used_cores" '/^cpu[0-9]/ && substr($1, 4) + 0 <= last {
    steal += $9; for (i = 2; i <= 9; i++) total += $i } END { print steal, total }' /proc/stat
}
# The steal between two readings of steal_ticks, in % of the cores' time.
steal_percent() {
  echo "$1 $2" | awk '{ printf "%.1f", 100 * ($3 - $1) / ($4 - $2 > 0 ? $4 - $2 : 1) }'
}
# CPU time (user and system, in clock ticks) of processes so far.
cpu_ticks() { proc_sum stat '{print $14 + $15}' "$@"; }
# Of it, the time in user space.
user_ticks() { proc_sum stat '{print $14}' "$@"; }

# wrk's figures: "<requests/s> <p99 in ms> <CPU microseconds per request> <of which in user space>
# <steal %>", the CPU time being that of the processes in $CPU_PIDS (the server under test), the
# steal that of the cores in use meanwhile: the share of their time in which the hypervisor ran
# something else while they had work, a measure of how far the machine's other tenants disturbed
# the run.
load() {
  local url=$1
  shift
  "${pin_client[@]}" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d1s -H 'CF-Connecting-IP: 203.0.113.7' "$@" "$url" >/dev/null
  local before after user_before user_after steal_before steal_after
  steal_before=$(steal_ticks)
  # shellcheck disable=SC2086
  before=$(cpu_ticks $CPU_PIDS)
  # shellcheck disable=SC2086
  user_before=$(user_ticks $CPU_PIDS)
  "${pin_client[@]}" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency \
    -H 'CF-Connecting-IP: 203.0.113.7' "$@" "$url" >"$WORK/wrk.out"
  # shellcheck disable=SC2086
  after=$(cpu_ticks $CPU_PIDS)
  # shellcheck disable=SC2086
  user_after=$(user_ticks $CPU_PIDS)
  steal_after=$(steal_ticks)
  if grep -q 'Non-2xx' "$WORK/wrk.out"; then
    echo "run.sh: wrk saw failed answers from $url" >&2
    cat "$WORK/wrk.out" >&2
    exit 1
  fi
  python3 - "$WORK/wrk.out" $((after - before)) "$(getconf CLK_TCK)" $((user_after - user_before)) \
    "$(steal_percent "$steal_before" "$steal_after")" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
requests = int(re.search(r"(\d+) requests in", text).group(1))
value, unit = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M).groups()
p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
cpu = int(sys.argv[2]) / int(sys.argv[3]) * 1e6 / requests
user = int(sys.argv[4]) / int(sys.argv[3]) * 1e6 / requests
print(f"{rps:.0f} {p99:.3f} {cpu:.1f} {user:.1f} {sys.argv[5]}")
EOF
}

# bench_pace's figures at RATE requests a second over as many connections as wrk's: "<requests/s>
# <p50 ms> <p90 ms> <p99 ms> <p99.9 ms> <steal %>".
pace() {
  local url=$1 rate=$2 steal_before figures
  shift 2
  steal_before=$(steal_ticks)
  figures=$("${pin_client[@]}" "$BENCH_PACE" "$url" --rate "$rate" --duration "${DURATION%s}" --warmup 1 \
    --connections "$CONNECTIONS" --threads "$WRK_THREADS" -H 'CF-Connecting-IP: 203.0.113.7' "$@") || return 1
  echo "$figures $(steal_percent "$steal_before" "$(steal_ticks)")"
}

# The paced load's rate for this round: PACE_SHARE of the last wrk rate of the row NAME.
pace_rate() { awk -v share="$PACE_SHARE" -v name="$1" '$1 == name { r = $2 } END { printf "%.0f", r * share }' "$WORK/rounds"; }

# MiB/s of one download.
download() {
  local url=$1
  shift
  "${pin_client[@]}" curl -s -o /dev/null -w '%{speed_download}\n' "$@" "$url" | awk '{printf "%.0f\n", $1 / 1048576}'
}

echo "Measuring with $THREADS workers: $ROUNDS rounds of wrk -t$WRK_THREADS -c$CONNECTIONS -d$DURATION per figure..." >&2
ORIGIN_PIDS=$(pgrep -P "$(cat "$WORK/origin.pid")" | tr '\n' ' ')
PROXY_PIDS=$(pgrep -P "$(cat "$WORK/proxy.pid")" | tr '\n' ' ')
# The contenders take turns within each round, so that a slow spell of the machine hits both;
# each figure is the median of its rounds.
: >"$WORK/rounds"
# One row of a round: "<name> <figures>". A failure of nginx or the gateway ends the run; one of
# the two reference programs (which handle only what the bench sends, and break when the machine
# stalls) leaves that round out of its figures.
#
# A wrk run during which the machine's other tenants took more than STEAL_LIMIT % of the cores'
# time is run again, up to TRIES times in all, and the try with the least steal counts: such a
# spell moves the p99 of whichever contender it hits by up to three times.
STEAL_LIMIT=${STEAL_LIMIT:-2}
TRIES=${TRIES:-3}
: >"$WORK/retries"
# Before each try, up to CALM_WAIT seconds (300) of waiting for a calm spell: one in which the
# cores in use, each kept busy for a second, lose at most STEAL_LIMIT % of it to steal.
CALM_WAIT=${CALM_WAIT:-300}
waited=0
wait_for_calm() {
  local start=$SECONDS before core spinners
  while [ $((SECONDS - start)) -lt "$CALM_WAIT" ]; do
    before=$(steal_ticks)
    spinners=()
    for core in $(seq 0 "$used_cores"); do
      taskset -c "$core" timeout 1 sh -c 'while :; do :; done' &
      spinners+=($!)
    done
    wait "${spinners[@]}" || true
    python3 -c "import sys; sys.exit(not float('$(steal_percent "$before" "$(steal_ticks)")') > $STEAL_LIMIT)" || break
    sleep 10
  done
  waited=$((waited + SECONDS - start))
}
# A row measured with `pace` instead of wrk: "measure --pace NAME URL RATE [-H ...]".
measure() {
  local loader=load
  if [ "$1" = --pace ]; then loader=pace; shift; fi
  local name=$1 figures best= try
  shift
  for try in $(seq 1 "$TRIES"); do
    wait_for_calm
    if ! figures=$($loader "$@"); then
      best=
      break
    fi
    echo "    $name $figures" >&2
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(not float('${figures##* }') < float('${best##* }'))"; then
      best=$figures
    fi
    python3 -c "import sys; sys.exit(not float('${figures##* }') > $STEAL_LIMIT)" || break
    [ "$try" = "$TRIES" ] || echo "$name" >>"$WORK/retries"
  done
  if [ -n "$best" ]; then
    echo "$name $best" >>"$WORK/rounds"
    return
  fi
  case $name in
    relay | lean) echo "run.sh: the reference '$name' failed in this round, which its figures leave out" >&2 ;;
    *) exit 1 ;;
  esac
}
for round in $(seq 1 "$ROUNDS"); do
  echo "  round $round" >&2
  echo "round $round" >>"$WORK/rounds"
  CPU_PIDS=$ORIGIN_PIDS
  measure direct "http://127.0.0.1:$ORIGIN_PORT/small.bin"
  CPU_PIDS=$PROXY_PIDS
  measure nginx "http://127.0.0.1:$PROXY_PORT/small.bin"
  CPU_PIDS=$GATEWAY_PID
  measure gw "http://$GATEWAY/small.bin"
  if [ -n "$BENCH_GATEWAY_B" ]; then
    CPU_PIDS=$GATEWAY_B_PID
    measure gw_b "http://$GATEWAY_B/small.bin"
  fi
  if [ "$REFERENCES" != 0 ]; then
    CPU_PIDS=$RELAY_PID
    measure relay "http://$RELAY/small.bin"
    CPU_PIDS=$LEAN_PID
    measure lean "http://$LEAN/small.bin"
  fi
  CPU_PIDS=$PROXY_PIDS
  measure nginx_auth "http://127.0.0.1:$PROXY_AUTH_PORT/small.bin" -H "$AUTH_HEADER"
  CPU_PIDS=$GATEWAY_AUTH_PID
  measure gw_auth "http://$GATEWAY_AUTH/small.bin" -H "$AUTH_HEADER"
  if [ "$PACE_SHARE" != 0 ]; then
    # Both at one rate, the share of nginx's rate in this round.
    rate=$(pace_rate nginx)
    measure --pace pace_nginx "http://127.0.0.1:$PROXY_PORT/small.bin" "$rate"
    measure --pace pace_gw "http://$GATEWAY/small.bin" "$rate"
    rate=$(pace_rate nginx_auth)
    measure --pace pace_nginx_auth "http://127.0.0.1:$PROXY_AUTH_PORT/small.bin" "$rate" -H "$AUTH_HEADER"
    measure --pace pace_gw_auth "http://$GATEWAY_AUTH/small.bin" "$rate" -H "$AUTH_HEADER"
  fi
  echo "direct_dl $(download "http://127.0.0.1:$ORIGIN_PORT/large.bin")" >>"$WORK/rounds"
  echo "nginx_dl $(download "http://127.0.0.1:$PROXY_PORT/large.bin")" >>"$WORK/rounds"
  echo "nginx_unbuffered_dl $(download "http://127.0.0.1:$PROXY_UNBUFFERED_PORT/large.bin")" >>"$WORK/rounds"
  echo "gw_dl $(download "http://$GATEWAY/large.bin")" >>"$WORK/rounds"
  echo "nginx_auth_dl $(download "http://127.0.0.1:$PROXY_AUTH_PORT/large.bin" -H "$AUTH_HEADER")" >>"$WORK/rounds"
  echo "gw_auth_dl $(download "http://$GATEWAY_AUTH/large.bin" -H "$AUTH_HEADER")" >>"$WORK/rounds"
done
# "name_field=median" for every figure, read into shell variables below.
eval "$(python3 - "$WORK/rounds" <<'EOF'
import statistics, sys
rows = {}
rounds = {}  # figure -> {round: value}
current = 0
# What a line's values are, by their count: wrk's (load), bench_pace's (pace), or a download's.
def fields_of(values):
    return {5: ["rps", "p99", "cpu", "user", "steal"], 6: ["rps", "p50", "p90", "p99", "p999", "steal"]}.get(len(values), ["dl"])
for line in open(sys.argv[1]):
    name, *values = line.split()
    if name == "round":
        current = int(values[0])
        continue
    rows.setdefault(name, []).append([float(v) for v in values])
    for field, value in zip(fields_of(values), values):
        rounds.setdefault(name if field == "dl" else f"{name}_{field}", {})[current] = float(value)
for name, runs in rows.items():
    for i, field in enumerate(fields_of(runs[0])):
        value = statistics.median(r[i] for r in runs)
        key = name if field == "dl" else f"{name}_{field}"
        text = f"{value:.3f}" if field.startswith("p") else f"{value:.1f}" if field in ("cpu", "user", "steal") else f"{value:.0f}"
        print(f"{key}={text}")
steals = [r[-1] for name, runs in rows.items() if len(runs[0]) in (5, 6) for r in runs]
print(f"steal_median={statistics.median(steals):.1f} steal_max={max(steals):.1f}")
# The median over the rounds of each round's ratio, for every two figures of one kind: the
# contenders of a round ran minutes apart at most, so a slow drift of the machine between
# rounds cancels out of it, where it may not out of the ratio of the medians.
for a, by_round in rounds.items():
    for b, other in rounds.items():
        common = [r for r in by_round if r in other and other[r] > 0]
        if a != b and common and a.rsplit("_", 1)[-1] == b.rsplit("_", 1)[-1]:
            print(f"paired_{a}__{b}={statistics.median(by_round[r] / other[r] for r in common):.2f}")
EOF
)"

ratio() { if [ "$1" = - ] || [ "$2" = - ]; then echo -; else python3 -c "print(f'{$1 / $2:.2f}')"; fi; }
# The median of the rounds' ratios of the figures named A and B (see above), or "-".
paired() { eval "echo \${paired_${1}__${2}:--}"; }
# A reference that failed in every round has no figures.
for ref in relay lean; do
  for field in rps cpu user; do
    [ -n "$(eval "echo \${${ref}_$field:-}")" ] || eval "${ref}_$field=-"
  done
done
echo
echo "Origin: nginx, $ORIGIN_WORKERS workers. Proxies: nginx with $THREADS worker processes, the gateway with $THREADS I/O threads."
if [ ${#pin_proxy[@]} -gt 0 ]; then
  echo "Cores: origin ${pin_origin[2]}, proxy ${pin_proxy[2]}, client ${pin_client[2]}."
fi
echo "Medians of $ROUNDS rounds. Ratio: gateway / nginx (for p99 and CPU, lower is better); paired: the median of the rounds'"
echo "ratios. CPU: user and system time per request"
echo "of the server under test (for 'direct', the origin's workers)."
echo "Steal time of the cores in use during the wrk runs counted: median $steal_median %, at most $steal_max % (a calm"
echo "machine has well under 1 %); $(wc -l <"$WORK/retries") more runs were made in place of runs with more than $STEAL_LIMIT %, and"
echo "the runs waited $waited s in all for calm spells. Each run's figures are on standard error."
if [ "$PACE_SHARE" != 0 ]; then
  echo "Paced: 1 KiB at one rate for both, $PACE_SHARE of nginx's wrk rate in the same round, on $CONNECTIONS connections (bench_pace;"
  echo "latency from when each request was due)."
fi
echo
# A row of the table: LABEL, the origin's own figure (or -), then the names of nginx's figure and
# of the contender's, both shown with the ratio of the medians and the median of the rounds' ratios.
row() {
  printf '%-30s %12s %12s %12s %8s %8s\n' "$1" "$2" "${!3}" "${!4}" "$(ratio "${!4}" "${!3}")" "$(paired "$4" "$3")"
}
printf '%-30s %12s %12s %12s %8s %8s\n' "" "direct" "nginx" "gateway" "ratio" "paired"
row "1 KiB, auth off: req/s" "$direct_rps" nginx_rps gw_rps
row "1 KiB, auth off: p99 ms" "$direct_p99" nginx_p99 gw_p99
row "1 KiB, auth off: CPU us/req" "$direct_cpu" nginx_cpu gw_cpu
row "1 KiB, auth off: user us/req" "$direct_user" nginx_user gw_user
if [ -n "$BENCH_GATEWAY_B" ]; then
  # The second build against the first: its figures in the gateway's column, the first's in nginx's.
  for field in rps p99 cpu user; do
    row "1 KiB, build B / A: $field" "-" "gw_$field" "gw_b_$field"
  done
fi
if [ "$REFERENCES" != 0 ]; then
  row "1 KiB, bare relay: req/s" "-" nginx_rps relay_rps
  row "1 KiB, bare relay: CPU us/req" "-" nginx_cpu relay_cpu
  row "1 KiB, bare relay: user us/req" "-" nginx_user relay_user
  row "1 KiB, lean proxy: req/s" "-" nginx_rps lean_rps
  row "1 KiB, lean proxy: CPU us/req" "-" nginx_cpu lean_cpu
  row "1 KiB, lean proxy: user us/req" "-" nginx_user lean_user
fi
row "1 KiB, auth on: req/s" "-" nginx_auth_rps gw_auth_rps
row "1 KiB, auth on: p99 ms" "-" nginx_auth_p99 gw_auth_p99
row "1 KiB, auth on: CPU us/req" "-" nginx_auth_cpu gw_auth_cpu
if [ "$PACE_SHARE" != 0 ]; then
  for auth in "" _auth; do
    label="paced, auth off"
    [ -z "$auth" ] || label="paced, auth on"
    row "$label: req/s" - "pace_nginx${auth}_rps" "pace_gw${auth}_rps"
    for q in p50 p99 p999; do
      row "$label: ${q/p999/p99.9} ms" - "pace_nginx${auth}_$q" "pace_gw${auth}_$q"
    done
  done
fi
row "$LARGE_MIB MiB, auth off: MiB/s" "$direct_dl" nginx_dl gw_dl
row "$LARGE_MIB MiB, unbuffered: MiB/s" "-" nginx_unbuffered_dl gw_dl
row "$LARGE_MIB MiB, auth on: MiB/s" "-" nginx_auth_dl gw_auth_dl

# Idle keep-alive visitors: IDLE connections held after one request each, resident memory of the
# server before and after, and its rate under wrk on other connections while they are held.
rss_kib() { proc_sum status '/^VmRSS:/ {print $2}' "$@"; }
hold() {
  local addr=$1 path=$2
  coproc HOLD { "${pin_client[@]}" python3 "$ROOT/bench/gateway/hold.py" "${addr%:*}" "${addr##*:}" "$IDLE" "$path"; }
  local line
  if ! read -r -t 120 line <&"${HOLD[0]}" || [ "${line%% *}" != held ]; then
    echo "run.sh: the idle connections could not be opened" >&2
    exit 1
  fi
}
# The rate with the connections held is compared with the mean of the rates just before they are
# opened and just after they are let go: the machine's speed drifts over minutes, and against the
# rounds' median, minutes earlier, a drift would pass for the connections' cost.
idle_row() {
  local name=$1 addr=$2
  shift 2
  local before after figures base_before base_after
  CPU_PIDS="$*"
  base_before=$(load "http://$addr/small.bin")
  before=$(rss_kib "$@")
  hold "$addr" /small.bin
  after=$(rss_kib "$@")
  figures=$(load "http://$addr/small.bin")
  eval "exec ${HOLD[1]}>&-"
  wait "$HOLD_PID" 2>/dev/null || true
  base_after=$(load "http://$addr/small.bin")
  echo "    idle ${name%% *}: rate before $base_before, held $figures, after $base_after" >&2
  printf '%-30s %12s %12s %12s %12s %8s\n' "$name" "$((before / 1024))" "$((after / 1024))" \
    "$(python3 -c "print(f'{($after - $before) / 1024:.1f}')")" "${figures%% *}" \
    "$(ratio "${figures%% *}" "$(( (${base_before%% *} + ${base_after%% *}) / 2 ))")"
}
if [ "$IDLE" -gt 0 ]; then
  echo
  echo "$IDLE idle keep-alive connections (one request each, then held), wrk -c$CONNECTIONS alongside:"
  printf '%-30s %12s %12s %12s %12s %8s\n' "" "RSS MiB" "held MiB" "growth MiB" "req/s" "of rate"
  idle_row "nginx ($THREADS workers)" "127.0.0.1:$PROXY_PORT" $PROXY_PIDS
  idle_row "gateway ($THREADS threads)" "$GATEWAY" "$GATEWAY_PID"
fi
