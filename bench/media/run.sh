#!/usr/bin/env bash
# An 8-person session's media through our WebRTC transport: one presenter's screen at 3.5 Mbit/s
# and eight microphones for 60 s, from a load generator that speaks the browsers' SDP, DTLS and
# SRTP, against the floor (SRTP protect plus one send per packet) measured in the same run.
#
# Environment: SECONDS_OF_MEDIA (60), MEMBERS (8), VIDEO_KBPS (3500), BUILD (build-bench),
# BENCH_MEDIA (a built bench_media; otherwise it is built here).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
. "$ROOT/bench/lib.sh"
bench_program BENCH_MEDIA bench_media
exec "$BENCH_MEDIA" "${SECONDS_OF_MEDIA:-60}" "${MEMBERS:-8}" "${VIDEO_KBPS:-3500}"
