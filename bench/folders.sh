#!/bin/sh
# The folder routes on s3rver: deleting a folder of 5,200 files (target under 5 s),
# moving a folder of 1,000 small files, and browsing a folder of 100,000 files
# (time to the first reply; the service's memory while it pages).
# Usage: bench/folders.sh [build dir] [delete N] [move N] [browse N]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUCKETDESK_BUILD:-$root/build/release}}
. "$root/bench/lib.sh"
bench_build "$build" bucketdesk
BUCKETDESK_BUILD=$build timeout 900 node --openssl-legacy-provider "$root/bench/folders.mjs" "${2:-5200}" "${3:-1000}" "${4:-100000}"
