#!/bin/sh
# Soak: the service for a bounded time under a steady 64-connection mix of uploads,
# downloads, listings and deletions while the store misbehaves at random; prints
# figures per minute and a verdict (exit status 0 on PASS). See bench/soak.mjs.
# Usage: bench/soak.sh [SECONDS]   (default 600, or SOAK_SECONDS)
#   BUCKETDESK_BUILD=<build dir>   default build/release, built first when not given
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${SOAK_SECONDS:-600}}
. "$root/bench/lib.sh"
if [ -z "${BUCKETDESK_BUILD:-}" ]; then
  BUCKETDESK_BUILD=$root/build/release
  bench_build "$BUCKETDESK_BUILD" bucketdesk
fi
export BUCKETDESK_BUILD
# The run is bounded by itself; the outer limit covers a stall of the harness:
# load, then up to 6.5 min for the last clients (the 5 min deadline), then the checks.
exec timeout --kill-after=10 $((seconds + 900)) node "$root/bench/soak.mjs" "$seconds"
