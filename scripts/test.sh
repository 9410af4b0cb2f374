#!/usr/bin/env bash
# Sets up and runs every test: a normal build with all tests and benchmarks compiled, then a
# sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer) running the same tests, then a
# bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}

echo "== build (RelWithDebInfo)"
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$ROOT/build" -j "$JOBS"
echo "== tests"
(cd "$ROOT/build" && ctest --output-on-failure -j "$JOBS" --timeout 300)

echo "== build (sanitizers)"
cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DK3_SANITIZE=ON \
  -DK3_BUILD_BENCH=OFF >/dev/null
cmake --build "$ROOT/build-asan" -j "$JOBS"
echo "== tests under sanitizers"
(cd "$ROOT/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$JOBS" --timeout 600)

echo "== fuzzing (libFuzzer + AddressSanitizer, ${FUZZ_SECONDS:-30} s per target)"
FUZZ_SECONDS=${FUZZ_SECONDS:-30} FUZZ_JOBS="$JOBS" bash scripts/fuzz.sh
