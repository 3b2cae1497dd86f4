#!/usr/bin/env bash
# Starts wayloft, waits for its dashboard URL line, then stops it.
set -euo pipefail
coproc APP { exec "$1" -headless 2>/dev/null; }
read -r _ <&"${APP[0]}"
kill -INT "$APP_PID"
wait "$APP_PID"
