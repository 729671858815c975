#!/bin/sh
# Peak memory of the service under 32 concurrent downloads of a 256 MiB object,
# and one download's throughput against curl straight from the same origin.
# Usage: bench/download.sh [build dir] [concurrent] [MiB]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
. "$root/bench/lib.sh"
bench_build "$build" bucketdesk
BUCKETDESK_BUILD=$build timeout 900 node "$root/bench/download.mjs" "${2:-32}" "${3:-256}"
