#!/bin/sh
# Forms that never finish: N connections (20) each send M MiB (72) of a value field,
# a header line or folded header lines and keep the body open; the service's peak RSS
# must stay under BUCKETDESK_FORM_MEMORY + 64 MiB.
# Usage: bench/form-stall.sh [build dir] [value|header|folded|all] [N] [MiB]   (BENCH_FORM_MEMORY as in form-memory.sh)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUCKETDESK_BUILD:-$root/build/release}}
. "$root/bench/lib.sh"
bench_build "$build" bucketdesk
BUCKETDESK_BUILD=$build timeout 900 node "$root/bench/form_stall.mjs" "${2:-all}" "${3:-20}" "${4:-72}"
