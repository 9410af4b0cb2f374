#!/usr/bin/env bash
# Runs the fault suite (the tests labelled "fault") and prints one markdown table of what each
# fault test measured:
#
#   | fault | what was checked | figure | result |
#
# Each fault test prints one line per figure on standard output,
#   FAULT-FIGURE<TAB>fault<TAB>what was checked<TAB>figure<TAB>pass|fail
# A test that failed shows every one of its rows as fail, and a row of its own (figure "no
# figure") when it printed none. With FAULT_FUZZ_SECONDS set, every fuzz target then runs that
# long (scripts/fuzz.sh) and adds one row.
#
#   BUILD_DIR           the RelWithDebInfo build to use (default <repo>/build); configured and
#                       built when needed
#   JOBS                parallel compile jobs (default: the number of processors)
#   FAULT_FUZZ_SECONDS  run time per fuzz target (default 0: no fuzzing)
#   FAULT_LOG           where the suite's full output goes (default <build>/fault-report.log)
# Exit status 0 when every row passed, 1 otherwise.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FAULT_FUZZ_SECONDS:-0}
log=${FAULT_LOG:-$build/fault-report.log}

# shellcheck source=scripts/ccache-env.sh
source "$root/scripts/ccache-env.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${K3_LAUNCHER_ARGS[@]}" >/dev/null
fi
echo "== building $build" >&2
cmake --build "$build" -j "$jobs" >/dev/null

echo "== fault suite (ctest -L fault -V), output in $log" >&2
set +e
# One at a time: the faults measure timing, and parallel tests would blur the figures.
(cd "$build" && ctest -L fault -V --timeout 1800) >"$log" 2>&1
suite_status=$?
set -e

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
# ctest -V prefixes every line a test prints with "<test number>: "; the summary gives each
# test's number, name and outcome.
awk -F'\t' '
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
    line = $0
    sub(/^ *[0-9]+\/[0-9]+ Test +#/, "", line)
    n = line; sub(/:.*/, "", n)
    name = line; sub(/^[0-9]+: /, "", name); sub(/ .*/, "", name)
    names[n] = name
    failed[n] = (line ~ /Passed/) ? 0 : 1
    order[++count] = n
    next
  }
  /^[0-9]+: FAULT-FIGURE\t/ {
    n = $1; sub(/:.*/, "", n)
    figs[n] = figs[n] $2 "\t" $3 "\t" $4 "\t" $5 "\n"
    next
  }
  END {
    for (i = 1; i <= count; i++) {
      n = order[i]
      if (figs[n] == "") {
        printf "%s\t%s\tno figure\t%s\n", names[n], "the test itself", failed[n] ? "fail" : "pass"
        continue
      }
      k = split(figs[n], lines, "\n")
      for (j = 1; j <= k; j++) {
        if (lines[j] == "") continue
        split(lines[j], f, "\t")
        verdict = (f[4] == "pass" && !failed[n]) ? "pass" : "fail"
        printf "%s\t%s\t%s\t%s\n", f[1], f[2], f[3], verdict
      }
    }
  }' "$log" >"$rows"

if [ ! -s "$rows" ]; then
  # Nothing ran (no test carries the label, or the suite could not start).
  printf 'fault suite\tctest -L fault\tno test ran (see %s)\tfail\n' "$log" >>"$rows"
fi

if [ "$fuzz_seconds" -gt 0 ]; then
  fuzz_log="$build/fault-report-fuzz.log"
  echo "== fuzzing, ${fuzz_seconds} s per target, output in $fuzz_log" >&2
  set +e
  FUZZ_SECONDS=$fuzz_seconds FUZZ_PROC_SECONDS=$fuzz_seconds FUZZ_JOBS=$jobs \
    bash "$root/scripts/fuzz.sh" >"$fuzz_log" 2>&1
  set -e
  # fuzz.sh announces each target with "== <target>: <n>s" and a failure with
  # "== <target> FAILED"; libFuzzer ends a run with its final statistics.
  awk -v secs="$fuzz_seconds" '
    function flush() {
      if (t == "") return
      printf "fuzzing\t%s: no crash, leak, undefined operation or broken invariant in %d s\t%s runs\t%s\n",
        t, secs, (runs == "" ? "0" : runs), (bad || runs == "" ? "fail" : "pass")
    }
    /^== [a-z_]+_fuzz: [0-9]+s$/ { flush(); t = $2; sub(/:$/, "", t); runs = ""; bad = 0; next }
    /^== [a-z_]+_fuzz FAILED/ { bad = 1; next }
    /^stat::number_of_executed_units: / { runs = $2; next }
    END { flush() }' "$fuzz_log" >>"$rows"
  if ! grep -q '^fuzzing' "$rows"; then
    printf 'fuzzing\tscripts/fuzz.sh\tdid not run (see %s)\tfail\n' "$fuzz_log" >>"$rows"
  fi
fi

echo "| fault | what was checked | figure | result |"
echo "|---|---|---|---|"
# A "|" inside a cell would break the table.
sed 's/|/\\|/g; s/\t/ | /g; s/^/| /; s/$/ |/' "$rows"

if [ $suite_status -ne 0 ] || grep -q $'\tfail$' "$rows"; then
  exit 1
fi
exit 0
