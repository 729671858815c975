#!/bin/sh
# Archives at the memory and disk budgets, against the end-to-end tests' fake S3:
# 48 concurrent archives of a folder of 16,000 folder markers, then 24 concurrent
# selection archives of 40 files of 1 MiB from a store 1 s slow per read. The
# service's VmRSS must stay under BUCKETDESK_FORM_MEMORY + 64 MiB, fall back under
# 64 MiB above idle within 30 s after the clients close, and its temporary bytes
# must never pass BUCKETDESK_SPILL_LIMIT.
# Usage: bench/archive-memory.sh [build dir] [folder archives] [selection archives]
# (BENCH_FORM_MEMORY, 64MiB by default; BENCH_SPILL_LIMIT, 256MiB by default)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-${BUCKETDESK_BUILD:-$root/build/release}}")
. "$root/bench/lib.sh"
bench_build "$build" bucketdesk
cd "$root/tests/e2e"
BUCKETDESK_BUILD=$build timeout 900 node --openssl-legacy-provider "$root/bench/archive_memory.mjs" "${2:-48}" "${3:-24}"
