#!/bin/sh
# CPU time of a 100,000-entry listing (parse + key mapping + sort + encode),
# in a release build. Usage: bench/list.sh [build dir] [pages] [per page] [rounds]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG" >/dev/null
fi
ninja -C "$build" -j2 bench_list >/dev/null
"$build/bench_list" "${2:-100}" "${3:-1000}" "${4:-5}"
