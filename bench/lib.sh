# Sourced by the benchmark scripts: bench_build DIR TARGET... configures DIR as an
# optimised build when it is new and builds the named targets there.
bench_build() {
  dir=$1
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG" >/dev/null
  fi
  ninja -C "$dir" -j2 "$@" >/dev/null
}

# bench_start_service: starts $build/bucketdesk (building the release preset first
# when BUCKETDESK_BUILD is unset) on a free loopback port with a store that does not
# exist (health needs none), stopped on exit. Sets build, port and pid.
# BENCH_SERVICE_ENV adds settings to the service's environment ("A=1 B=2").
bench_start_service() {
  build=$(realpath "${BUCKETDESK_BUILD:-build/release}")
  if [ -z "${BUCKETDESK_BUILD:-}" ]; then
    cmake --preset release >/dev/null && cmake --build --preset release -j2 --target bucketdesk >/dev/null
  fi
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  env -i PATH="$PATH" HOME=/nonexistent AWS_EC2_METADATA_DISABLED=true AWS_REGION=us-east-1 S3_BUCKET=test-bucket \
    AWS_ENDPOINT_URL=http://127.0.0.1:1 AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=bench-secret \
    SERVER_ADDR="127.0.0.1:$port" ${BENCH_SERVICE_ENV:-} "$build/bucketdesk" 2>/dev/null &
  pid=$!
  trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.05; done
}
