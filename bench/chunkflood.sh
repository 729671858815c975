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
build=$(realpath "${BUCKETDESK_BUILD:-build/release}")
seconds=${1:-20}
conns=${2:-64}
mode=${3:-ext}
cap=${4:-0}
if [ -z "${BUCKETDESK_BUILD:-}" ]; then
  cmake --preset release >/dev/null && cmake --build --preset release -j2 --target bucketdesk >/dev/null
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
env -i PATH="$PATH" HOME=/nonexistent AWS_EC2_METADATA_DISABLED=true AWS_REGION=us-east-1 S3_BUCKET=test-bucket \
  AWS_ENDPOINT_URL=http://127.0.0.1:1 AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=bench-secret \
  SERVER_ADDR="127.0.0.1:$port" "$build/bucketdesk" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.05; done
timeout $((seconds + 30)) node bench/chunkflood.mjs "$port" "$pid" "$seconds" "$conns" "$mode" "$cap"
echo "chunkflood VmHWM=$(awk '/VmHWM/ {print $2" "$3}' "/proc/$pid/status")"
curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && echo "chunkflood: service still answers /api/health"
