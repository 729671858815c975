#!/bin/sh
# Resumable upload: MiB (1 GiB by default) as a form upload and as a resumable
# upload on loopback against the fake S3: time and the service's peak RSS; then
# 20 MiB resumable while N (64) other PATCHes trickle a byte at a time.
# Usage: bench/resumable.sh [build dir] [MiB] [N]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
. "$root/bench/lib.sh"
bench_build "$build" bucketdesk
BUCKETDESK_BUILD=$build timeout 900 node "$root/bench/resumable.mjs" "${2:-1024}" "${3:-64}"
