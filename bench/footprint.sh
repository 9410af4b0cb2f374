#!/usr/bin/env bash
# Footprint of the agent next to two common host collectors, measured in one run on this
# machine: the agent with the example configuration (collector.gather "native" by default),
# node_exporter scraped every 60 s and collectd with Interval 60 (both from Debian, installed
# here with apt-get when missing). The agent runs once per gathering method and ZooKeeper
# session time-out; after a warm-up, each run is watched for MINUTES minutes (default 10)
# together with both peers. The script prints the machine's processor count and, per process,
# CPU seconds per hour (its own plus its reaped children's), resident size (anonymous and
# file-backed apart), thread count and wake-ups per second (voluntary context switches of all
# its threads), then the agent/peer ratios of each figure and the number of samples the sink
# received from each agent run. For each agent run it also prints, per thread name, the
# threads, their wake-ups per second and their CPU seconds per hour (from
# /proc/<pid>/task/*/status and schedstat; a thread that starts in the window counts from zero,
# one that ends in it is missing), so the cause of every wake-up shows, and the threads it
# created per hour: the task list is sampled every second, so a thread that starts and ends
# between two samples is missed and the figure is a lower bound. The agent's unnamed threads
# ("agent") are the main thread, which waits for a signal, and the ZooKeeper client's I/O and
# event threads. footprint.png (gnuplot, from Debian, installed when missing) shows the
# cumulative CPU seconds of the three processes over each window.
#
#   MINUTES=3 bench/footprint.sh          WARMUP=<seconds> (default 90)   BUILD_DIR=<dir>
#   MODES="native command" (default "native"): the gathering methods to run, in order
#   SESSIONS="3000" (default "3000 30000"): discovery.zk_session_timeout_ms of each run
#   AGENT=<binary> (default <build>/src/agent/agent): the agent program to run
#   CPUS=0,1: run the agent and both peers on these processors only (taskset)
#   ZK_PORT, NE_PORT, AGENT_HTTP_PORT (default 2181, 19100, 1988): ports on 127.0.0.1 to use;
#   runs on other ports can go side by side (each has its own peers)   PLOT=<png file>
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
MINUTES="${MINUTES:-10}"
WARMUP="${WARMUP:-90}"
MODES="${MODES:-native}"
SESSIONS="${SESSIONS:-3000 30000}"
CPUS="${CPUS:-}"
BUILD="${BUILD_DIR:-$ROOT/build}"
AGENT="${AGENT:-$BUILD/src/agent/agent}"
ZK_PORT="${ZK_PORT:-2181}"
NE_PORT="${NE_PORT:-19100}"
AGENT_HTTP_PORT="${AGENT_HTTP_PORT:-1988}"
WORK="$ROOT/var/footprint-$ZK_PORT"
PLOT="${PLOT:-$ROOT/footprint.png}"

need_pkg() {
  command -v "$1" >/dev/null 2>&1 || [ -x "$2" ] && return 0
  echo "== installing $3 from Debian"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$3" >/dev/null
}
need_pkg prometheus-node-exporter /usr/bin/prometheus-node-exporter prometheus-node-exporter
need_pkg collectd /usr/sbin/collectd collectd-core
need_pkg gnuplot /usr/bin/gnuplot gnuplot-nox
# The packages may start their own services: this run starts its own copies.
for svc in prometheus-node-exporter collectd; do
  if command -v service >/dev/null 2>&1; then service "$svc" stop >/dev/null 2>&1 || true; fi
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j 2 --target agent sink >/dev/null

rm -rf "$WORK"
mkdir -p "$WORK/collectd"
# shellcheck source=scripts/local-backend.sh
source "$ROOT/scripts/local-backend.sh"
stop_at_exit

# ---- back end: ZooKeeper and the sink ----
start_backend "$WORK" "$ZK_PORT" "$BUILD/tools/sink/sink" "$ROOT/etc/sink-lists.example.json"

# Becomes the command, on the processors of CPUS (all of them when CPUS is empty); run it in a
# subshell of its own, so that $! is the command's process.
exec_on_cpus() { if [ -n "$CPUS" ]; then exec taskset -c "$CPUS" "$@"; else exec "$@"; fi; }
echo "== machine: $(nproc --all) processors online, measured processes run on ${CPUS:-all of them}"

# ---- peers ----
(exec_on_cpus /usr/bin/prometheus-node-exporter --web.listen-address=127.0.0.1:"$NE_PORT") \
  >"$WORK/node_exporter.out" 2>&1 &
NE_PID=$!
pids+=($NE_PID)
# A scraper like a Prometheus server with scrape_interval 60s (its own cost is not counted).
( while :; do
    timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/$1 && printf "GET /metrics HTTP/1.0\r\n\r\n" >&3 && cat <&3 >/dev/null' _ "$NE_PORT" 2>/dev/null || true
    sleep 60
  done ) &
pids+=($!)
COLLECTD_LIB=/usr/lib/collectd
cat > "$WORK/collectd.conf" <<CFG
Interval 60
BaseDir "$WORK/collectd"
PIDFile "$WORK/collectd/collectd.pid"
PluginDir "$COLLECTD_LIB"
TypesDB "/usr/share/collectd/types.db"
LoadPlugin cpu
LoadPlugin memory
LoadPlugin load
LoadPlugin interface
LoadPlugin disk
LoadPlugin df
LoadPlugin processes
LoadPlugin tcpconns
LoadPlugin csv
<Plugin csv>
  DataDir "$WORK/collectd/csv"
</Plugin>
<Plugin tcpconns>
  ListeningPorts true
  LocalPort "$AGENT_HTTP_PORT"
  LocalPort "2181"
</Plugin>
<Plugin processes>
  Process "agent"
  Process "sink"
</Plugin>
CFG
(exec_on_cpus /usr/sbin/collectd -f -C "$WORK/collectd.conf") >"$WORK/collectd.out" 2>&1 &
CD_PID=$!
pids+=($CD_PID)

# ---- measuring ----
# CPU ticks of a process, its own and its reaped children's (utime stime cutime cstime).
ticks() { awk '{ s = substr($0, index($0, ") ") + 2); split(s, f, " "); print f[12] + f[13] + f[14] + f[15] }' "/proc/$1/stat"; }
status_field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
HZ=$(getconf CLK_TCK)
declare -A CPU_H RSS ANON FILE THR WAKES
# The file-name form of a process's name in a run ("agent native/3000ms" -> agent_native_3000ms).
fkey() {
  local k=${1//\//_}
  echo "${k// /_}"
}
measure() {  # name pid: the CPU ticks and the threads at the start of the window
  local name=$1 pid=$2
  T0[$name]=$(ticks "$pid")
  thread_ticks "$pid" >"$WORK/threads0-$(fkey "$name")"
}
declare -A T0
finish() {  # name pid seconds: CPU-s per hour and wake-ups over the window, RSS and threads now
  local name=$1 pid=$2 secs=$3 t1 f
  f=$(fkey "$name")
  t1=$(ticks "$pid")
  thread_ticks "$pid" >"$WORK/threads1-$f"
  WAKES[$name]=$(awk -v s="$secs" 'NR == FNR { v[$1] = $3; next } { w += $3 - ($1 in v ? v[$1] : 0) }
    END { printf "%.2f", w / s }' "$WORK/threads0-$f" "$WORK/threads1-$f")
  CPU_H[$name]=$(awk -v a="${T0[$name]}" -v b="$t1" -v hz="$HZ" -v s="$secs" 'BEGIN { printf "%.2f", (b - a) / hz * 3600 / s }')
  RSS[$name]=$(awk -v k="$(status_field "$pid" VmRSS)" 'BEGIN { printf "%.1f", k / 1024 }')
  ANON[$name]=$(awk -v k="$(status_field "$pid" RssAnon)" 'BEGIN { printf "%.1f", k / 1024 }')
  FILE[$name]=$(awk -v k="$(status_field "$pid" RssFile)" 'BEGIN { printf "%.1f", k / 1024 }')
  THR[$name]=$(status_field "$pid" Threads)
}

# Per thread of a process: "tid nanoseconds wake-ups name", the CPU time from schedstat (finer
# than the ticks of stat), the voluntary context switches (each one a sleep that ended in a
# wake-up) from status and the name from comm.
thread_ticks() {
  local t ns rest vol
  for t in /proc/"$1"/task/*; do
    read -r ns rest <"$t/schedstat" 2>/dev/null || continue
    vol=$(awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "$t/status" 2>/dev/null)
    echo "${t##*/} $ns ${vol:-0} $(cat "$t/comm" 2>/dev/null)"
  done
}
# Watches the window second by second: the three processes' cumulative CPU seconds into
# cpu-<key>.dat (for the plot) and every thread ID the agent shows into tids-<key>.
watch_window() {  # key agent-pid seconds
  local mode=$1 pid=$2 secs=$3 start now t0a t0n t0c
  start=$(date +%s.%N)
  t0a=$(ticks "$pid"); t0n=$(ticks "$NE_PID"); t0c=$(ticks "$CD_PID")
  ls /proc/"$pid"/task >"$WORK/tids0-$mode"
  : >"$WORK/tids-$mode"
  : >"$WORK/cpu-$mode.dat"
  while :; do
    now=$(date +%s.%N)
    awk -v n="$now" -v s="$start" 'BEGIN { exit !(n - s >= '"$secs"') }' && break
    ls /proc/"$pid"/task >>"$WORK/tids-$mode" 2>/dev/null || true
    printf '%s %s %s %s\n' "$(awk -v n="$now" -v s="$start" 'BEGIN { printf "%.0f", n - s }')" \
      "$(awk -v a="$(ticks "$pid")" -v b="$t0a" -v hz="$HZ" 'BEGIN { printf "%.3f", (a - b) / hz }')" \
      "$(awk -v a="$(ticks "$NE_PID")" -v b="$t0n" -v hz="$HZ" 'BEGIN { printf "%.3f", (a - b) / hz }')" \
      "$(awk -v a="$(ticks "$CD_PID")" -v b="$t0c" -v hz="$HZ" 'BEGIN { printf "%.3f", (a - b) / hz }')" \
      >>"$WORK/cpu-$mode.dat"
    sleep 1
  done
}
# The agent's threads by name: how many, their wake-ups per second and CPU seconds per hour over
# the window, most wake-ups first; then the threads it created.
thread_report() {  # run seconds
  local run=$1 secs=$2 created f
  f=$(fkey "agent $run")
  echo "agent $run: threads by name over the window (threads that ended in it are missing)"
  printf '  %8s %10s %8s  %s\n' "wakes/s" "CPU-s/h" threads name
  awk -v s="$secs" 'NR == FNR { ns[$1] = $2; v[$1] = $3; next }
    { name = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", name)
      n[name]++; c[name] += $2 - ($1 in ns ? ns[$1] : 0); w[name] += $3 - ($1 in v ? v[$1] : 0) }
    END { for (k in n) printf "  %8.2f %10.3f %8d  %s\n", w[k] / s, c[k] / 1e9 * 3600 / s, n[k], k }' \
    "$WORK/threads0-$f" "$WORK/threads1-$f" | sort -rn
  created=$(sort -u "$WORK/tids-$f" | { grep -vxF -f "$WORK/tids0-$f" || true; } | wc -l)
  THREADS_PER_HOUR[$run]=$(awk -v n="$created" -v s="$secs" 'BEGIN { printf "%.0f", n * 3600 / s }')
  echo "agent $run: $created threads created in the window, ${THREADS_PER_HOUR[$run]} per hour (at least)"
}
declare -A THREADS_PER_HOUR

run_agent() {  # mode session-ms
  local mode=$1 session=$2 run="$1/$2ms" key before after
  key=$(fkey "agent $run")
  local dir="$WORK/$key"
  RUNS+=("$run")
  mkdir -p "$dir"
  python3 - "$ROOT/etc/cfg.example.json" "$dir/cfg.json" "$mode" "$ZK_PORT" "$AGENT_HTTP_PORT" \
    "$session" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["collector"]["gather"] = sys.argv[3]
c["zk"] = "127.0.0.1:" + sys.argv[4]
c["http"]["listen_port"] = int(sys.argv[5])
c["Plugin"]["wget"] = "http://127.0.0.1:%s/api/version" % sys.argv[5]
c.setdefault("discovery", {})["zk_session_timeout_ms"] = int(sys.argv[6])
json.dump(c, open(sys.argv[2], "w"), indent=2)
PY
  (cd "$dir" && exec_on_cpus "$AGENT" -c "$dir/cfg.json") >"$dir/agent.out" 2>&1 &
  local pid=$!
  pids+=($pid)
  echo "== agent $run warming up for ${WARMUP}s"
  sleep "$WARMUP"
  before=$(wc -l <"$WORK/sink-records.jsonl" 2>/dev/null || echo 0)
  measure "agent $run" "$pid"
  measure "node_exporter $run" "$NE_PID"
  measure "collectd $run" "$CD_PID"
  echo "== measuring for ${MINUTES} min"
  watch_window "$key" "$pid" $((MINUTES * 60))
  finish "agent $run" "$pid" $((MINUTES * 60))
  finish "node_exporter $run" "$NE_PID" $((MINUTES * 60))
  finish "collectd $run" "$CD_PID" $((MINUTES * 60))
  after=$(wc -l <"$WORK/sink-records.jsonl" 2>/dev/null || echo 0)
  SAMPLES[$run]=$((after - before))
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  thread_report "$run" $((MINUTES * 60)) >"$WORK/threads-$key.txt"
  cat "$WORK/threads-$key.txt"
}
declare -A SAMPLES
RUNS=()
for mode in $MODES; do
  for session in $SESSIONS; do run_agent "$mode" "$session"; done
done

echo
echo "processors: $(nproc --all) online; measured processes on ${CPUS:-all of them}"
printf '%-34s %11s %8s %8s %8s %8s %8s\n' process "CPU-s/hour" "RSS MB" "anon MB" "file MB" \
  threads "wakes/s"
for run in "${RUNS[@]}"; do
  for name in "agent $run" "node_exporter $run" "collectd $run"; do
    printf '%-34s %11s %8s %8s %8s %8s %8s\n' "$name" "${CPU_H[$name]}" "${RSS[$name]}" \
      "${ANON[$name]}" "${FILE[$name]}" "${THR[$name]}" "${WAKES[$name]}"
  done
done
for run in "${RUNS[@]}"; do
  echo "agent $run threads created per hour (lower bound): ${THREADS_PER_HOUR[$run]}"
done
echo
printf '%-34s %8s %8s %8s %8s\n' "ratio (same window)" CPU RSS threads wakes
ratio() { awk -v a="$1" -v p="$2" 'BEGIN { if (p > 0) printf "%.2fx", a / p; else printf "-" }'; }
for run in "${RUNS[@]}"; do
  for peer in node_exporter collectd; do
    printf '%-34s %8s %8s %8s %8s\n' "agent $run / $peer" \
      "$(ratio "${CPU_H[agent $run]}" "${CPU_H[$peer $run]}")" \
      "$(ratio "${RSS[agent $run]}" "${RSS[$peer $run]}")" \
      "$(ratio "${THR[agent $run]}" "${THR[$peer $run]}")" \
      "$(ratio "${WAKES[agent $run]}" "${WAKES[$peer $run]}")"
  done
done
for run in "${RUNS[@]}"; do
  echo "samples received by the sink from agent $run in ${MINUTES} min: ${SAMPLES[$run]}"
done

# ---- the plot ----
FIRST=$(fkey "agent ${RUNS[0]}")
gnuplot <<GP
set terminal pngcairo size 900,520 noenhanced
set output "$PLOT"
set title "Cumulative CPU over the measuring window (${MINUTES} min each, $(date -u +%Y-%m-%d))"
set xlabel "seconds into the window"
set ylabel "CPU seconds"
set key left top
plot $(for run in "${RUNS[@]}"; do
  printf '"%s" using 1:2 with lines lw 2 title "agent (%s)", ' "$WORK/cpu-$(fkey "agent $run").dat" "$run"
done) \
     "$WORK/cpu-$FIRST.dat" using 1:3 with lines title "node_exporter", \
     "$WORK/cpu-$FIRST.dat" using 1:4 with lines title "collectd"
GP
echo "plot: $PLOT"
