#!/bin/sh
# Resumable upload: N MiB (1 GiB by default) as a form upload and as a resumable
# upload on loopback against the fake S3: time and the service's peak RSS.
# Usage: bench/resumable.sh [build dir] [MiB]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
. "$root/bench/lib.sh"
bench_build "$build" bucketdesk
BUCKETDESK_BUILD=$build timeout 900 node "$root/bench/resumable.mjs" "${2:-1024}"
