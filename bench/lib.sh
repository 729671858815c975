# Sourced by the benchmark scripts. Builds take their settings from the release preset
# in CMakePresets.json (optimised, with debug information), nothing of their own.

# bench_build DIR TARGET...: configures DIR from the release preset when it is new
# and builds the named targets there. The sources are $root, or the current folder
# (the scripts that do not set root run from the top of the checkout).
bench_build() {
  dir=$(realpath -m "$1")
  shift
  src=${root:-$(pwd)}
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    (cd "$src" && cmake --preset release -B "$dir" >/dev/null)
  fi
  cmake --build "$dir" -j2 --target "$@" >/dev/null
}

# bench_start_service: starts $build/bucketdesk (building the release preset first
# when BUCKETDESK_BUILD is unset) on a free loopback port with a store that does not
# exist (health needs none), stopped on exit. Sets build, port and pid.
# BENCH_SERVICE_ENV adds settings to the service's environment ("A=1 B=2").
bench_start_service() {
  if [ -z "${BUCKETDESK_BUILD:-}" ]; then
    bench_build "$(pwd)/build/release" bucketdesk
  fi
  build=$(realpath "${BUCKETDESK_BUILD:-build/release}")
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  env -i PATH="$PATH" HOME=/nonexistent AWS_EC2_METADATA_DISABLED=true AWS_REGION=us-east-1 S3_BUCKET=test-bucket \
    AWS_ENDPOINT_URL=http://127.0.0.1:1 AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=bench-secret \
    SERVER_ADDR="127.0.0.1:$port" ${BENCH_SERVICE_ENV:-} "$build/bucketdesk" 2>/dev/null &
  pid=$!
  trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.05; done
}
