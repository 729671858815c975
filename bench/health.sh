#!/usr/bin/env bash
# Request rate of GET /api/health with the request log on (stderr to /dev/null),
# wrk on the same machine. Prints wrk's summary, one "health req/s=" line and the
# service's CPU time per request (user + system), which a machine shared with
# other work disturbs far less than the rate.
#   BUCKETDESK_BUILD=build/release bench/health.sh [DURATION] [CONNECTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${BUCKETDESK_BUILD:-build/release}")
duration=${1:-10s}
conns=${2:-64}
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
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
cpu0=$(cpu)
out=$(wrk -t2 -c"$conns" -d"$duration" "http://127.0.0.1:$port/api/health")
cpu1=$(cpu)
echo "$out"
echo "health req/s=$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
requests=$(echo "$out" | awk '/requests in/ {print $1}')
echo "health service CPU per request: $(awk -v t=$((cpu1 - cpu0)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
  'BEGIN {printf "%.2f", t / hz * 1e6 / n}') us"
