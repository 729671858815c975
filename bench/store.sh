#!/bin/sh
# The real store under a large upload: a file-backed store of its own (scripts/store, in
# build/bench-store, stopped and removed afterwards unless it was running), the service on a fresh bucket,
# a small upload and then ROUNDS uploads of MiB; prints the time from the last body byte to
# the 201 and the peak resident size of the store and of the service. Also the checksums a
# write computes before it is sent: CRC32 alone and with Content-MD5, over a file of MiB.
# Usage: bench/store.sh [MiB=1024] [ROUNDS=3]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
build=$(realpath -m "${BUCKETDESK_BUILD:-$root/build/release}")
bench_build "$build" bucketdesk bench_sums
mib=${1:-1024}
dir="$root/build/bench-store"
stop=0
"$root/scripts/store" running --dir "$dir" || stop=1
"$root/scripts/store" start --dir "$dir"
# A store of its own goes again with what the uploads left in it (gigabytes).
[ "$stop" = 0 ] || trap '"$root/scripts/store" stop --dir "$dir" && rm -rf "$dir"' EXIT
BUCKETDESK_BUILD=$build BUCKETDESK_TEST_STORE="$dir/s3.env" timeout 900 node "$root/bench/store.mjs" "$mib" "${2:-3}"
tmp=$(mktemp -d)
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$tmp/body"
"$build/bench_sums" "$tmp/body" 5 3
rm -rf "$tmp"
