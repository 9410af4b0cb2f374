#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang in their own build directory and runs each
# for a bounded time. Fails when a target finds a crash, a leak or a broken invariant; the
# input that triggered it is left as <build>/<target>-crash-* (or leak-*/timeout-*).
#
#   FUZZ_SECONDS   run time per target (default 60)
#   FUZZ_BUILD_DIR build directory (default <repo>/build-fuzz)
#   FUZZ_JOBS      parallel compile jobs (default 2)
#   FUZZ_TARGETS   targets to run (default: all three)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}
targets=${FUZZ_TARGETS:-"update_fuzz upload_fuzz config_fuzz"}

cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $targets -j "$jobs"

status=0
for t in $targets; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  echo "== $t: ${seconds}s"
  # The first directory receives new inputs; the checked-in seeds are only read.
  if ! "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -dict="$root/fuzz/json.dict" -artifact_prefix="$build/$t-" -print_final_stats=1 \
      "$corpus" "$root/fuzz/seeds/${t%_fuzz}"; then
    echo "== $t FAILED (see $build/$t-*)" >&2
    status=1
  fi
done
exit $status
