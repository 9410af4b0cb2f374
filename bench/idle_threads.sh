#!/usr/bin/env bash
# Idle cost of the agent, thread by thread: runs a private ZooKeeper, the sink and the agent
# with the example configuration (60 s periods) on loopback, waits WARMUP seconds, then watches
# the agent for MINUTES minutes and prints, per thread, the CPU seconds per hour (from
# /proc/<pid>/task/<tid>/schedstat) and the wake-ups per minute (voluntary context switches
# from /proc/<pid>/task/<tid>/status), grouped by thread name, and the whole process's CPU
# seconds per hour from /proc/<pid>/stat.
#
#   MINUTES=5 WARMUP=90 bench/idle_threads.sh      (builds nothing: build agent and sink first)
#   AGENT=<binary> (default <build>/src/agent/agent)   BUILD_DIR=<dir>
#   AGENT_ENV="NAME=value ..."  extra environment for the agent only
#   ZK_PORT, AGENT_HTTP_PORT (default 22481, 22988), AGENT_IP (default 127.0.0.44)
#   FLOOR=1  also runs, beside the agent and in the same window, the pieces it cannot do without,
#            each alone in a process of its own (bench/idle_floor.cc): a 1 s wake-up, an idle
#            connected gRPC channel to the sink, a ZooKeeper session with a 3 s time-out, and a
#            process that only waits; prints each one's CPU seconds per hour.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
MINUTES="${MINUTES:-5}"
WARMUP="${WARMUP:-90}"
BUILD="${BUILD_DIR:-$ROOT/build}"
AGENT="${AGENT:-$BUILD/src/agent/agent}"
ZK_PORT="${ZK_PORT:-22481}"
AGENT_HTTP_PORT="${AGENT_HTTP_PORT:-22988}"
AGENT_IP="${AGENT_IP:-127.0.0.44}"
WORK="$ROOT/var/idle-threads-$ZK_PORT"

rm -rf "$WORK"
mkdir -p "$WORK/agent"
# shellcheck source=scripts/local-backend.sh
source "$ROOT/scripts/local-backend.sh"
stop_at_exit

start_backend "$WORK" "$ZK_PORT" "$BUILD/tools/sink/sink" "$ROOT/etc/sink-lists.example.json"

python3 - "$ROOT/etc/cfg.example.json" "$WORK/agent/cfg.json" "$ZK_PORT" "$AGENT_HTTP_PORT" "$AGENT_IP" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["zk"] = "127.0.0.1:" + sys.argv[3]
c["ip"] = sys.argv[5]
c["http"]["listen_port"] = int(sys.argv[4])
c["Plugin"]["wget"] = "http://127.0.0.1:%s/api/version" % sys.argv[4]
json.dump(c, open(sys.argv[2], "w"), indent=2)
PY
# shellcheck disable=SC2086  # AGENT_ENV is a list of NAME=value words
(cd "$WORK/agent" && exec env ${AGENT_ENV:-} "$AGENT" -c "$WORK/agent/cfg.json") \
  >"$WORK/agent/agent.out" 2>&1 &
PID=$!
pids+=("$PID")
FLOOR_PIDS=()
if [[ "${FLOOR:-0}" == 1 ]]; then
  SINK_ADDR=$(sed -n 's/^sink listening on \([^ ]*\) .*/\1/p' "$WORK/sink.out" | head -1)
  for mode in "tick" "grpc $SINK_ADDR" "zk 127.0.0.1:$ZK_PORT" "none"; do
    # shellcheck disable=SC2086  # mode is a word list
    "$BUILD/bench/idle_floor" $mode 2>>"$WORK/floor.out" &
    pids+=($!)
    FLOOR_PIDS+=("$!:${mode%% *}")
  done
fi
echo "== agent $PID ($AGENT${AGENT_ENV:+, $AGENT_ENV}) warming up for ${WARMUP}s"
sleep "$WARMUP"

HZ=$(getconf CLK_TCK)
ticks() { awk '{ s = substr($0, index($0, ") ") + 2); split(s, f, " "); print f[12] + f[13] + f[14] + f[15] }' "/proc/$1/stat"; }
# Run time in ns of all threads of a process (schedstat; finer than the 10 ms stat ticks).
runtime_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%d", n }'; }
# "tid ns voluntary-switches name" for every thread of the agent.
snapshot() {
  local t ns rest vol
  for t in /proc/"$PID"/task/*; do
    read -r ns rest <"$t/schedstat" 2>/dev/null || continue
    vol=$(awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "$t/status" 2>/dev/null)
    echo "${t##*/} $ns ${vol:-0} $(cat "$t/comm" 2>/dev/null)"
  done
}
t0=$(ticks "$PID")
declare -A floor0
for fp in "${FLOOR_PIDS[@]}"; do floor0[$fp]=$(runtime_ns "${fp%%:*}"); done
snapshot >"$WORK/threads0"
echo "== watching for ${MINUTES} min"
sleep $((MINUTES * 60))
snapshot >"$WORK/threads1"
t1=$(ticks "$PID")
declare -A floor1
for fp in "${FLOOR_PIDS[@]}"; do floor1[$fp]=$(runtime_ns "${fp%%:*}"); done
secs=$((MINUTES * 60))
echo "per thread (threads that started or ended in the window are left out):"
printf '  %10s %10s  %s\n' "CPU-s/h" "wakes/min" "thread"
awk -v s="$secs" 'NR == FNR { ns[$1] = $2; vol[$1] = $3; next }
  ($1 in ns) { name = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", name)
    printf "  %10.3f %10.1f  %s (%s)\n", ($2 - ns[$1]) / 1e9 * 3600 / s, ($3 - vol[$1]) * 60 / s, name, $1 }' \
  "$WORK/threads0" "$WORK/threads1" | sort -rn
awk -v a="$t0" -v b="$t1" -v hz="$HZ" -v s="$secs" \
  'BEGIN { printf "process: %.3f CPU-s/h (stat ticks, children included)\n", (b - a) / hz * 3600 / s }'
awk -v s="$secs" 'NR == FNR { ns[$1] = $2; next } ($1 in ns) { d += $2 - ns[$1] }
  END { printf "threads together: %.3f CPU-s/h (schedstat)\n", d / 1e9 * 3600 / s }' \
  "$WORK/threads0" "$WORK/threads1"
if ((${#FLOOR_PIDS[@]})); then
  echo "the same window, each piece alone in a process of its own (CPU-s/h, schedstat):"
  for fp in "${FLOOR_PIDS[@]}"; do
    awk -v a="${floor0[$fp]}" -v b="${floor1[$fp]}" -v s="$secs" -v n="${fp#*:}" \
      'BEGIN { printf "  %10.3f  %s\n", (b - a) / 1e9 * 3600 / s, n }'
  done
  grep -h "granted" "$WORK/floor.out" || true
fi
echo "samples recorded by the sink: $(wc -l <"$WORK/sink-records.jsonl" 2>/dev/null || echo 0)"
