#!/bin/sh
# Peak memory of the service under 32 concurrent downloads of a 256 MiB object,
# and one download's throughput against curl straight from the same origin.
# Usage: bench/download.sh [build dir] [concurrent] [MiB]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG" >/dev/null
fi
ninja -C "$build" -j2 bucketdesk >/dev/null
BUCKETDESK_BUILD=$build timeout 900 node "$root/bench/download.mjs" "${2:-32}" "${3:-256}"
