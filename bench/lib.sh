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
