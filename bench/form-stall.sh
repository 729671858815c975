#!/bin/sh
# Forms that never finish: N connections (20) each send M MiB (72) of a value field,
# a header line, folded header lines or a file part's name and keep the body open, once per budget
# (BUCKETDESK_FORM_MEMORY in MiB, 64, 128 and 512 by default); the service's peak RSS
# must stay under the budget + 64 MiB.
# Usage: bench/form-stall.sh [build dir] [value|header|folded|name|all] [N] [MiB] [budgets, MiB: 64,128,512]
# BENCH_SERVICE_ENV adds settings to the service's environment ("A=1 B=2").
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUCKETDESK_BUILD:-$root/build/release}}
. "$root/bench/lib.sh"
bench_build "$build" bucketdesk
BUCKETDESK_BUILD=$build timeout 1800 node "$root/bench/form_stall.mjs" "${2:-all}" "${3:-20}" "${4:-72}" 5 "${5:-64,128,512}"
