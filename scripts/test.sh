#!/usr/bin/env bash
# Sets up and runs every test: a normal build with all tests and benchmarks compiled and every
# test run (the fault suite, label "fault", included), the agent under the systemd unit's
# restrictions (scripts/unit-restrictions-test.sh, as root), then a sanitizer build
# (AddressSanitizer + UndefinedBehaviorSanitizer) of the test programs running the same tests
# except the fault suite, then a bounded run of every fuzz target. Compiles go through ccache
# (scripts/ccache-env.sh). Prints the wall time of each stage at the end.
#
#   JOBS               parallel jobs (default: the number of processors)
#   FUZZ_SECONDS       fuzzing time per decoder target (default 30)
#   FUZZ_PROC_SECONDS  fuzzing time per /proc parser target (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

stages=()
stage_start=$SECONDS
stage_name=""
stage() {
  if [ -n "$stage_name" ]; then
    stages+=("$(printf '%-28s %5d s' "$stage_name" $((SECONDS - stage_start)))")
  fi
  stage_name=$1
  stage_start=$SECONDS
  [ -n "$stage_name" ] && echo "== $stage_name"
  return 0
}
report_times() {
  stage ""
  echo "== wall time per stage"
  printf '  %s\n' "${stages[@]}"
  printf '  %-28s %5d s\n' "total" "$SECONDS"
}
trap report_times EXIT

stage "install dependencies"
bash scripts/install-deps.sh
# shellcheck source=scripts/ccache-env.sh
source scripts/ccache-env.sh

JOBS=${JOBS:-$(nproc)}

stage "build (RelWithDebInfo)"
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${K3_LAUNCHER_ARGS[@]}" >/dev/null
cmake --build "$ROOT/build" -j "$JOBS"
stage "tests"
(cd "$ROOT/build" && ctest --output-on-failure -j "$JOBS" --timeout 300)
stage "unit restrictions"
bash scripts/unit-restrictions-test.sh "$ROOT/build"

# Without benchmarks the default target is exactly the test programs and what they run (the
# agent and the sink).
stage "build (sanitizers)"
cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DK3_SANITIZE=ON \
  -DK3_BUILD_BENCH=OFF "${K3_LAUNCHER_ARGS[@]}" >/dev/null
cmake --build "$ROOT/build-asan" -j "$JOBS"
# The fault suite ran once above; its outages and kills test timing, not memory safety.
stage "tests under sanitizers"
(cd "$ROOT/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$JOBS" --timeout 600 -LE fault)

stage "fuzzing"
FUZZ_SECONDS=${FUZZ_SECONDS:-30} FUZZ_PROC_SECONDS=${FUZZ_PROC_SECONDS:-10} FUZZ_JOBS="$JOBS" \
  bash scripts/fuzz.sh
