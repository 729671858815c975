#!/usr/bin/env bash
# Request rate of GET /api/health with the request log on (stderr to /dev/null),
# wrk on the same machine. Prints wrk's summary, one "health req/s=" line and the
# service's CPU time per request (user + system), which a machine shared with
# other work disturbs far less than the rate.
#   BUCKETDESK_BUILD=build/release bench/health.sh [DURATION] [CONNECTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10s}
conns=${2:-64}
. bench/lib.sh
bench_start_service
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
cpu0=$(cpu)
out=$(wrk -t2 -c"$conns" -d"$duration" "http://127.0.0.1:$port/api/health")
cpu1=$(cpu)
echo "$out"
echo "health req/s=$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
requests=$(echo "$out" | awk '/requests in/ {print $1}')
echo "health service CPU per request: $(awk -v t=$((cpu1 - cpu0)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
  'BEGIN {printf "%.2f", t / hz * 1e6 / n}') us"
