#!/bin/sh
# Archives against s3rver: a folder of 10,000 files of 4 KiB (files/s against one
# plain request per file) and one 1 GiB object (MiB/s against its plain
# download), with the service's resident size during each.
# Usage: bench/archive.sh [build dir] [files] [KiB] [MiB]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
. "$root/bench/lib.sh"
bench_build "$build" bucketdesk
cd "$root/tests/e2e"
BUCKETDESK_BUILD=$build timeout 1800 node --openssl-legacy-provider "$root/bench/archive.mjs" "${2:-10000}" "${3:-4}" "${4:-1024}"
