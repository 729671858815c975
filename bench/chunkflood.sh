#!/usr/bin/env bash
# Memory under a flood of chunk-size lines or trailers that never end: 64
# connections (by default) each send a chunked POST /api/health whose chunk
# extension (MODE ext) or trailer lines (MODE trailers) go on for ever, for 20
# seconds, a closed connection being replaced at once. Prints how the
# connections ended (each must end closed, with 400) and the service's peak
# VmRSS (sampled every 100 ms) and VmHWM. Target: peak under 64 MiB.
#   BUCKETDESK_BUILD=build/release bench/chunkflood.sh [SECONDS] [CONNS] [MODE] [CAP_MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
conns=${2:-64}
mode=${3:-ext}
cap=${4:-0}
. bench/lib.sh
bench_start_service
timeout $((seconds + 30)) node bench/chunkflood.mjs "$port" "$pid" "$seconds" "$conns" "$mode" "$cap"
echo "chunkflood VmHWM=$(awk '/VmHWM/ {print $2" "$3}' "/proc/$pid/status")"
curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && echo "chunkflood: service still answers /api/health"
