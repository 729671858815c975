#!/bin/sh
# Deletion and move bodies that never finish: N connections (128) each send 8 MiB - 1 of a
# JSON body and keep it open; the service's peak RSS must stay under BUCKETDESK_FORM_MEMORY
# + 64 MiB, and its RSS come back near idle once they close.
# Usage: bench/body-stall.sh [build dir] [N] [form memory...]   (default: 64MiB 128MiB 512MiB)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUCKETDESK_BUILD:-$root/build/release}}
. "$root/bench/lib.sh"
bench_build "$build" bucketdesk
count=${2:-128}
[ $# -gt 2 ] && shift 2 || set -- 64MiB 128MiB 512MiB
BUCKETDESK_BUILD=$build timeout 600 node "$root/bench/body_stall.mjs" "$count" "$@"
