#!/bin/sh
# Upload: (a) the service's peak RSS while it takes a 1 GiB upload; (b) last body
# byte to 201 for 256 MiB against a plain 5-way parallel upload of the same bytes
# from memory to the same store; (c) the form reader's throughput on an in-memory body.
# Usage: bench/upload.sh [build dir] [MiB for (a)] [MiB for (b)]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
. "$root/bench/lib.sh"
bench_build "$build" bucketdesk bench_form
BUCKETDESK_BUILD=$build timeout 900 node "$root/bench/upload.mjs" "${2:-1024}" "${3:-256}"
# (c) 10 rounds of a 60 MiB body kept in memory, then 512 MiB through the temporary file.
tmp=$(mktemp -d)
TMPDIR=$tmp timeout 300 "$build/bench_form" 60 10 512
rm -rf "$tmp"
