#!/bin/sh
# CPU time of a 100,000-entry listing (parse + key mapping + sort + encode),
# in a release build. Usage: bench/list.sh [build dir] [pages] [per page] [rounds]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
. "$root/bench/lib.sh"
bench_build "$build" bench_list
"$build/bench_list" "${2:-100}" "${3:-1000}" "${4:-5}"
