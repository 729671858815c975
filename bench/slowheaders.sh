#!/usr/bin/env bash
# Memory under slow headers: CONNS connections (1,000 by default) each send the
# start of a request whose header never ends (PAD_KiB, 1,000 KiB by default)
# and hold it for HOLD seconds; then they all close. Prints how the connections
# ended, the service's peak VmRSS while they were open, its VmRSS each second
# for AFTER seconds after they closed, and VmHWM. Targets: peak under 256 MiB,
# back under 64 MiB within 30 s of the close. BENCH_SERVICE_ENV sets the
# service's settings (BENCH_SERVICE_ENV=BUCKETDESK_HEADER_MEMORY=16MiB).
#   BUCKETDESK_BUILD=build/release bench/slowheaders.sh [CONNS] [PAD_KiB] [HOLD] [AFTER]
set -euo pipefail
cd "$(dirname "$0")/.."
conns=${1:-1000}
pad=${2:-1000}
hold=${3:-15}
after=${4:-30}
# Both ends of each connection need a descriptor.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
. bench/lib.sh
bench_start_service
timeout $((hold + after + 120)) node bench/slowheaders.mjs "$port" "$pid" "$conns" "$pad" "$hold" "$after"
echo "slowheaders VmHWM=$(awk '/VmHWM/ {print $2" "$3}' "/proc/$pid/status")"
curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && echo "slowheaders: service still answers /api/health"
