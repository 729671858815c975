#!/bin/sh
# Memory of many uploads at once: the service's peak RSS while it takes N concurrent
# M MiB uploads (64 x 60 MiB by default) on s3rver; target under 700 MiB.
# Usage: bench/form-memory.sh [build dir] [N] [MiB]   (BENCH_FORM_MEMORY: the service's BUCKETDESK_FORM_MEMORY)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUCKETDESK_BUILD:-$root/build/release}}
. "$root/bench/lib.sh"
bench_build "$build" bucketdesk
BUCKETDESK_BUILD=$build timeout 900 node --openssl-legacy-provider "$root/bench/form_memory.mjs" "${2:-64}" "${3:-60}"
