#!/usr/bin/env bash
# An 8-person session's media through the real wayloft process (headless, the fake connector as
# cloudflared): one presenter's screen at 3.5 Mbit/s and eight microphones for 60 s, from a load
# generator that speaks the browsers' SDP, DTLS and SRTP, against the floor (SRTP protect plus one
# send per packet) measured in the same run.
#
# Environment: SECONDS_OF_MEDIA (60), MEMBERS (8), VIDEO_KBPS (3500), BUILD (build-bench; built
# here with the tests' fakes, unless BENCH_MEDIA, WAYLOFT and FAKE_CONNECTOR name built ones).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
if [ -z "${BENCH_MEDIA:-}" ] || [ -z "${WAYLOFT:-}" ] || [ -z "${FAKE_CONNECTOR:-}" ]; then
  # The fake connector is one of the tests' fakes: this build has the tests on.
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DWAYLOFT_BENCH=ON -DWAYLOFT_TESTS=ON >/dev/null
  cmake --build "$BUILD" -j4 --target bench_media wayloft fake_connector >/dev/null
fi
BENCH_MEDIA=${BENCH_MEDIA:-$BUILD/bench/media/bench_media}
WAYLOFT=${WAYLOFT:-$BUILD/wayloft}
FAKE_CONNECTOR=${FAKE_CONNECTOR:-$BUILD/fakes/fake_connector}
exec "$BENCH_MEDIA" "$WAYLOFT" "$FAKE_CONNECTOR" "${SECONDS_OF_MEDIA:-60}" "${MEMBERS:-8}" "${VIDEO_KBPS:-3500}"
