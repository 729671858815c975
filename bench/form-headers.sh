#!/bin/sh
# Part headers at the form reader's budgets: parse rate of the largest header blocks
# the budgets allow (tests/tools/bench_form.cpp, "headers"); target at least 200 MB/s.
# Usage: bench/form-headers.sh [build dir] [rounds]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUCKETDESK_BUILD:-$root/build/release}}
. "$root/bench/lib.sh"
bench_build "$build" bench_form
timeout 600 "$build/bench_form" headers "${2:-5}"
