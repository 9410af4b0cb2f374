#!/usr/bin/env bash
# Runs the whole normal test suite (fault suite included) several times while stress-ng keeps
# every core and the disk busy, as on a shared CI machine, and prints per test how many of the
# runs it failed in. Exits 0 only when no test failed in any run.
#
#   bash scripts/test-under-load.sh [RUNS]
#
#   RUNS      loaded runs (default 3)
#   BUILD     build directory (default: build); configured and built first
#   JOBS      parallel tests (default: the number of processors, as scripts/test.sh runs them)
#   STRESS    stress-ng arguments (default: one CPU hog per processor, two disk writers and
#             four workers that start and reap short-lived processes all the time, as on a build
#             host: process-table readers then meet processes that end while they read them)
#   CTEST     extra ctest arguments, e.g. "-R Scheduler" or "-LE fault"
#   SANITIZE  1: the sanitizer build of scripts/test.sh instead (default BUILD build-asan), its
#             tests run as that script runs them (the fault suite left out)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

RUNS=${1:-${RUNS:-3}}
SANITIZE=${SANITIZE:-0}
if [ "$SANITIZE" = 1 ]; then
  BUILD=${BUILD:-$ROOT/build-asan}
  build_args=(-DCMAKE_BUILD_TYPE=Debug -DK3_SANITIZE=ON -DK3_BUILD_BENCH=OFF)
  test_args=(--timeout 600 -LE fault)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  BUILD=${BUILD:-$ROOT/build}
  build_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  test_args=(--timeout 300)
fi
JOBS=${JOBS:-$(nproc)}
WORK=$(mktemp -d /tmp/k3-under-load.XXXXXX)
STRESS=${STRESS:---cpu $(nproc) --cpu-method matrixprod --hdd 2 --hdd-bytes 256M --fork 4 --temp-path $WORK}
read -r -a stress_args <<<"$STRESS"
read -r -a ctest_extra <<<"${CTEST:-}"

bash scripts/install-deps.sh
if ! command -v stress-ng >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends stress-ng
fi
# shellcheck source=scripts/ccache-env.sh
source scripts/ccache-env.sh
cmake -S "$ROOT" -B "$BUILD" "${build_args[@]}" "${K3_LAUNCHER_ARGS[@]}" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

stress_pid=""
stop_stress() {
  if [ -n "$stress_pid" ]; then
    kill -TERM -- "-$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=""
  fi
}
cleanup() {
  stop_stress
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== load: stress-ng ${stress_args[*]}"
setsid stress-ng "${stress_args[@]}" --timeout 0 >"$WORK/stress.log" 2>&1 &
stress_pid=$!
sleep 2
if ! kill -0 "$stress_pid" 2>/dev/null; then
  echo "stress-ng did not start:" >&2
  cat "$WORK/stress.log" >&2
  exit 1
fi

declare -A failures=()
total_tests=0
run_lines=()
for run in $(seq 1 "$RUNS"); do
  echo "== loaded run $run of $RUNS (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  log="$WORK/run-$run.log"
  start=$SECONDS
  status=0
  (cd "$BUILD" && ctest --output-on-failure -j "$JOBS" "${test_args[@]}" "${ctest_extra[@]}") \
    >"$log" 2>&1 || status=$?
  took=$((SECONDS - start))
  failed_list="$BUILD/Testing/Temporary/LastTestsFailed.log"
  failed=0
  if [ "$status" -ne 0 ] && [ -f "$failed_list" ]; then
    while IFS= read -r line; do
      name=${line#*:}
      failures[$name]=$((${failures[$name]:-0} + 1))
      failed=$((failed + 1))
    done <"$failed_list"
  fi
  count=$(grep -oE 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  total_tests=${count:-$total_tests}
  run_lines+=("$(printf 'run %d: %4d s, %d of %s tests failed' "$run" "$took" "$failed" "${count:-?}")")
  if [ "$failed" -gt 0 ]; then
    mkdir -p "$ROOT/var/under-load"
    cp "$log" "$ROOT/var/under-load/run-$run.log"
    echo "   $failed failed; output kept in var/under-load/run-$run.log"
  elif [ "$status" -ne 0 ]; then
    tail -20 "$log"
    echo "ctest ended with status $status and no failed tests listed" >&2
    exit 1
  fi
done
stop_stress

echo "== per-test failures in $RUNS loaded runs ($total_tests tests each)"
printf '  %s\n' "${run_lines[@]}"
if [ "${#failures[@]}" -eq 0 ]; then
  echo "  no test failed"
  exit 0
fi
printf '  %-80s %s\n' "test" "failed"
for name in "${!failures[@]}"; do
  printf '  %-80s %d of %d\n' "$name" "${failures[$name]}" "$RUNS"
done | sort
exit 1
