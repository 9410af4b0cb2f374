#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# in their own build directory and runs each for a bounded time, starting from its seed corpus
# fuzz/seeds/<target without _fuzz>/. Fails when a target finds a crash, a leak, an undefined
# operation or a broken invariant; the input that triggered it is left as
# <build>/<target>-crash-* (or leak-*/timeout-*/oom-*).
#
#   FUZZ_SECONDS       run time per target (default 60)
#   FUZZ_PROC_SECONDS  run time per /proc parser target (default FUZZ_SECONDS): these parsers
#                      are small, so a shorter run covers them
#   FUZZ_BUILD_DIR     build directory (default <repo>/build-fuzz)
#   FUZZ_JOBS          parallel compile jobs (default 2)
#   FUZZ_TARGETS       targets to run (default: all of them)
# Compiles go through ccache when it is installed (see scripts/ccache-env.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
proc_seconds=${FUZZ_PROC_SECONDS:-$seconds}
jobs=${FUZZ_JOBS:-2}
decoder_targets="update_fuzz upload_fuzz config_fuzz bare_metal_fuzz resend_line_fuzz monitor_lists_fuzz"
proc_targets="proc_stat_fuzz meminfo_fuzz net_dev_fuzz diskstats_fuzz mounts_fuzz pid_stat_fuzz pid_status_fuzz"
targets=${FUZZ_TARGETS:-"$decoder_targets $proc_targets"}

# shellcheck source=scripts/ccache-env.sh
source "$root/scripts/ccache-env.sh"
cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${K3_LAUNCHER_ARGS[@]}" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $targets -j "$jobs"

status=0
for t in $targets; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  run_for=$seconds
  case " $proc_targets " in *" $t "*) run_for=$proc_seconds ;; esac
  dict=()
  case "$t" in
    update_fuzz | upload_fuzz | config_fuzz | bare_metal_fuzz | resend_line_fuzz)
      dict=(-dict="$root/fuzz/json.dict") ;;
  esac
  echo "== $t: ${run_for}s"
  # The first directory receives new inputs; the checked-in seeds are only read.
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/$t" -max_total_time="$run_for" -timeout=10 -rss_limit_mb=2048 \
      "${dict[@]}" -artifact_prefix="$build/$t-" -print_final_stats=1 \
      "$corpus" "$root/fuzz/seeds/${t%_fuzz}"; then
    echo "== $t FAILED (see $build/$t-*)" >&2
    status=1
  fi
done
exit $status
