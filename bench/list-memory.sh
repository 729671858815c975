#!/bin/sh
# Memory of large listings (bench/list_memory.mjs): one listing of 300,000 keys read
# whole, then four clients that never read their replies; the service's peak RSS
# above idle for each (target under 32 MiB) and whether the stalled replies are cut off.
# Usage: bench/list-memory.sh [build dir] [keys] [hold seconds] [sorted|shuffled]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUCKETDESK_BUILD:-$root/build/release}}
. "$root/bench/lib.sh"
bench_build "$build" bucketdesk
BUCKETDESK_BUILD=$build timeout 300 node "$root/bench/list_memory.mjs" "${2:-300000}" "${3:-90}" "${4:-sorted}"
