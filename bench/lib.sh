# shellcheck shell=bash
# What the benchmark scripts share, sourced after they set ROOT (the repository) and, where they
# build, BUILD. Messages name the script that sourced this file.

# Exits unless every TOOL is on PATH. --no-hint: leave out the pointer to scripts/install-deps
# (for tools that it does not install).
require_tools() {
  local hint=" (scripts/install-deps installs it)" tool
  if [ "${1:-}" = --no-hint ]; then hint=; shift; fi
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "${0##*/}: $tool is missing$hint" >&2; exit 1; }
  done
}

# Sets the variable VAR to the benchmark program TARGET (bench_files, ...): the one VAR already
# names, or else TARGET built here in BUILD.
bench_program() {
  local var=$1 target=$2
  if [ -n "${!var:-}" ]; then return 0; fi
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DWAYLOFT_BENCH=ON -DWAYLOFT_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target "$target" >/dev/null
  printf -v "$var" '%s' "$BUILD/bench/${target#bench_}/$target"
}

# A fresh working folder in WORK, removed on exit together with the processes in pids (append
# every background process there). nginx's workers run as nobody when started by root: they must
# be able to read WORK and write WORK/tmp.
make_work_dir() {
  WORK=$(mktemp -d "/tmp/wayloft-$1-XXXXXX")
  pids=()
  trap cleanup EXIT
  chmod 755 "$WORK"
  mkdir -p "$WORK/tmp"
  chmod 1777 "$WORK/tmp"
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

# A free port on 127.0.0.1, below the ephemeral range: a port the system hands out to bind(0)
# meanwhile cannot take it.
free_port() {
  python3 -c '
import random, socket
while True:
    port = random.randrange(20000, 32000)
    try:
        socket.socket().bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass'
}

# Writes WORK/NAME.conf: nginx in the foreground with WORKERS worker processes of CONNECTIONS
# connections each, its pid and error log in WORK, no access log, its temporary files at
# TEMP_PREFIX (body, proxy, ...), and the rest of the http block from standard input.
nginx_conf() {
  local name=$1 workers=$2 connections=$3 temp=$4
  {
    cat <<EOF
worker_processes $workers;
daemon off;
pid $WORK/$name.pid;
error_log $WORK/$name-error.log warn;
events { worker_connections $connections; }
http {
  access_log off;
  client_body_temp_path ${temp}body;
  proxy_temp_path ${temp}proxy;
  fastcgi_temp_path ${temp}fastcgi;
  uwsgi_temp_path ${temp}uwsgi;
  scgi_temp_path ${temp}scgi;
EOF
    cat
    echo "}"
  } >"$WORK/$name.conf"
}

# Starts nginx with WORK/NAME.conf in the background (after COMMAND..., such as a taskset prefix).
start_nginx() {
  local name=$1
  shift
  "$@" nginx -p "$WORK" -c "$WORK/$name.conf" -e "$WORK/$name-error.log" &
  pids+=($!)
}

# Evaluates CONDITION every 0.05 s until it holds; exits when SECONDS pass without.
wait_for() {
  local wait_seconds=$1 wait_condition=$2 wait_try
  for ((wait_try = 0; wait_try < wait_seconds * 20; wait_try++)); do
    if eval "$wait_condition"; then return 0; fi
    sleep 0.05
  done
  echo "${0##*/}: timed out waiting for: $wait_condition" >&2
  exit 1
}

# Waits until an HTTP server answers on 127.0.0.1:PORT (with any status).
wait_for_port() {
  wait_for 10 "curl -s --max-time 2 -o /dev/null http://127.0.0.1:$1/"
}

median() { python3 -c "import statistics, sys; print(int(statistics.median(float(x) for x in sys.argv[1:])))" "$@"; }

# MiB/s of CONNECTIONS curl processes at once over the batch's wall time, each fetching BASE, or
# BASE followed by every PATH in turn on one kept-alive connection: BYTES in all per process.
download_batch() {
  local base=$1 bytes=$2 start end c=() args=() path p
  shift 2
  [ $# -gt 0 ] || args=(-o /dev/null "$base")
  for path in "$@"; do args+=(-o /dev/null "$base$path"); done
  start=$(date +%s.%N)
  for _ in $(seq 1 "$CONNECTIONS"); do curl -s -f "${args[@]}" & c+=($!); done
  for p in "${c[@]}"; do wait "$p" || { echo "${0##*/}: a download from $base failed" >&2; exit 1; }; done
  end=$(date +%s.%N)
  python3 -c "print(f'{$CONNECTIONS * $bytes / 1048576 / ($end - $start):.0f}')"
}

# ROUNDS rounds of download_batch BASE BYTES PATH... in which nginx, the file server alone and the
# gateway in front of it (their BASE: NGINX_URL, SERVER_URL, GATEWAY_URL) take turns. Prints
# TITLE with every round's figures, then each one's median and its ratio to nginx's.
compare_with_nginx() {
  local title=$1 bytes=$2 nginx=$3 server=$4 gateway=$5 who n s g
  shift 5
  local -A results=()
  for _ in $(seq 1 "$ROUNDS"); do
    for who in nginx server gateway; do
      results[$who]+="$(download_batch "${!who}" "$bytes" "$@") "
    done
  done
  # shellcheck disable=SC2086
  n=$(median ${results[nginx]}) s=$(median ${results[server]}) g=$(median ${results[gateway]})
  printf '%s, %s connections, MiB/s (median of %s rounds: %s)\n' "$title" "$CONNECTIONS" "$ROUNDS" \
    "nginx ${results[nginx]}| server ${results[server]}| gateway ${results[gateway]}"
  printf '%-28s %8s\n' "nginx (sendfile)" "$n"
  printf '%-28s %8s %6.2f\n' "file server" "$s" "$(python3 -c "print($s / $n)")"
  printf '%-28s %8s %6.2f\n' "gateway + file server" "$g" "$(python3 -c "print($g / $n)")"
}
