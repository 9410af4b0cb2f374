#!/usr/bin/env bash
# Footprint of the agent next to two common host collectors, measured in one run on this
# machine: the agent with the example configuration (collector.gather "native", then
# "command"), node_exporter scraped every 60 s and collectd with Interval 60 (both from
# Debian, installed here with apt-get when missing). After a warm-up, each process is watched
# for MINUTES minutes (default 10); the script prints, per process, CPU seconds per hour (its
# own plus its reaped children's), resident size (anonymous and file-backed apart) and thread
# count, the agent/peer ratios, and the number of samples the sink received from each agent
# run. For each agent run it also prints its threads that used the most CPU over the window
# (by name, from /proc/<pid>/task/*/stat) and the threads it created per hour: the task list is
# sampled every second, so a thread that starts and ends between two samples is missed and the
# figure is a lower bound. footprint.png (gnuplot, from Debian, installed when missing) shows
# the cumulative CPU seconds of the three processes over each window.
#
#   MINUTES=3 bench/footprint.sh          WARMUP=<seconds> (default 90)   BUILD_DIR=<dir>
#   MODES="native" (default "native command"): the gathering methods to run, in order
#   ZK_PORT, NE_PORT, AGENT_HTTP_PORT (default 2181, 19100, 1988): ports on 127.0.0.1 to use
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
MINUTES="${MINUTES:-10}"
WARMUP="${WARMUP:-90}"
MODES="${MODES:-native command}"
BUILD="${BUILD_DIR:-$ROOT/build}"
WORK="$ROOT/var/footprint"
ZK_PORT="${ZK_PORT:-2181}"
NE_PORT="${NE_PORT:-19100}"
AGENT_HTTP_PORT="${AGENT_HTTP_PORT:-1988}"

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

# ---- peers ----
/usr/bin/prometheus-node-exporter --web.listen-address=127.0.0.1:$NE_PORT >"$WORK/node_exporter.out" 2>&1 &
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
/usr/sbin/collectd -f -C "$WORK/collectd.conf" >"$WORK/collectd.out" 2>&1 &
CD_PID=$!
pids+=($CD_PID)

# ---- measuring ----
# CPU ticks of a process, its own and its reaped children's (utime stime cutime cstime).
ticks() { awk '{ s = substr($0, index($0, ") ") + 2); split(s, f, " "); print f[12] + f[13] + f[14] + f[15] }' "/proc/$1/stat"; }
status_field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
HZ=$(getconf CLK_TCK)
declare -A CPU_H RSS ANON FILE THR
measure() {  # name pid: the CPU ticks at the start of the window
  local name=$1 pid=$2
  T0[$name]=$(ticks "$pid")
}
declare -A T0
finish() {  # name pid seconds: CPU-s per hour over the window, RSS and threads now
  local name=$1 pid=$2 secs=$3 t1
  t1=$(ticks "$pid")
  CPU_H[$name]=$(awk -v a="${T0[$name]}" -v b="$t1" -v hz="$HZ" -v s="$secs" 'BEGIN { printf "%.2f", (b - a) / hz * 3600 / s }')
  RSS[$name]=$(awk -v k="$(status_field "$pid" VmRSS)" 'BEGIN { printf "%.1f", k / 1024 }')
  ANON[$name]=$(awk -v k="$(status_field "$pid" RssAnon)" 'BEGIN { printf "%.1f", k / 1024 }')
  FILE[$name]=$(awk -v k="$(status_field "$pid" RssFile)" 'BEGIN { printf "%.1f", k / 1024 }')
  THR[$name]=$(status_field "$pid" Threads)
}

# Per thread of a process: "tid nanoseconds name", the CPU time from schedstat (finer than the
# ticks of stat) and the name from comm.
thread_ticks() {
  local t ns rest
  for t in /proc/"$1"/task/*; do
    read -r ns rest <"$t/schedstat" 2>/dev/null || continue
    echo "${t##*/} $ns $(cat "$t/comm" 2>/dev/null)"
  done
}
# Watches the window second by second: the three processes' cumulative CPU seconds into
# cpu-<mode>.dat (for the plot) and every thread ID the agent shows into tids-<mode>.
watch_window() {  # mode agent-pid seconds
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
# The agent's threads that used the most CPU in the window, and the threads it created.
thread_report() {  # mode seconds
  local mode=$1 secs=$2 created
  echo "agent-$mode: threads by CPU over the window (CPU-s per hour, name; threads that ended are missing)"
  awk -v s="$secs" 'NR == FNR { before[$1] = $2; next }
    { d = $2 - ($1 in before ? before[$1] : 0); name = $0; sub(/^[^ ]+ [^ ]+ /, "", name)
      if (d > 0) printf "  %8.3f  %s (tid %s)\n", d / 1e9 * 3600 / s, name, $1 }' \
    "$WORK/threads0-$mode" "$WORK/threads1-$mode" | sort -rn | head -n 12
  created=$(sort -u "$WORK/tids-$mode" | { grep -vxF -f "$WORK/tids0-$mode" || true; } | wc -l)
  THREADS_PER_HOUR[$mode]=$(awk -v n="$created" -v s="$secs" 'BEGIN { printf "%.0f", n * 3600 / s }')
  echo "agent-$mode: $created threads created in the window, ${THREADS_PER_HOUR[$mode]} per hour (at least)"
}
declare -A THREADS_PER_HOUR

run_agent() {  # mode
  local mode=$1 dir="$WORK/agent-$1" before after
  mkdir -p "$dir"
  python3 - "$ROOT/etc/cfg.example.json" "$dir/cfg.json" "$mode" "$ZK_PORT" "$AGENT_HTTP_PORT" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["collector"]["gather"] = sys.argv[3]
c["zk"] = "127.0.0.1:" + sys.argv[4]
c["http"]["listen_port"] = int(sys.argv[5])
c["Plugin"]["wget"] = "http://127.0.0.1:%s/api/version" % sys.argv[5]
json.dump(c, open(sys.argv[2], "w"), indent=2)
PY
  (cd "$dir" && exec "$BUILD/src/agent/agent" -c "$dir/cfg.json") >"$dir/agent.out" 2>&1 &
  local pid=$!
  pids+=($pid)
  echo "== agent ($mode) warming up for ${WARMUP}s"
  sleep "$WARMUP"
  before=$(wc -l <"$WORK/sink-records.jsonl" 2>/dev/null || echo 0)
  measure "agent-$mode" "$pid"
  measure "node_exporter/$mode" "$NE_PID"
  measure "collectd/$mode" "$CD_PID"
  echo "== measuring for ${MINUTES} min"
  thread_ticks "$pid" >"$WORK/threads0-$mode"
  watch_window "$mode" "$pid" $((MINUTES * 60))
  thread_ticks "$pid" >"$WORK/threads1-$mode"
  finish "agent-$mode" "$pid" $((MINUTES * 60))
  finish "node_exporter/$mode" "$NE_PID" $((MINUTES * 60))
  finish "collectd/$mode" "$CD_PID" $((MINUTES * 60))
  after=$(wc -l <"$WORK/sink-records.jsonl" 2>/dev/null || echo 0)
  SAMPLES[$mode]=$((after - before))
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  thread_report "$mode" $((MINUTES * 60)) >"$WORK/threads-$mode.txt"
  cat "$WORK/threads-$mode.txt"
}
declare -A SAMPLES
for mode in $MODES; do run_agent "$mode"; done

printf '\n%-24s %12s %10s %10s %10s %8s\n' process "CPU-s/hour" "RSS MB" "anon MB" "file MB" threads
for mode in $MODES; do
  for name in "agent-$mode" "node_exporter/$mode" "collectd/$mode"; do
    printf '%-24s %12s %10s %10s %10s %8s\n' "$name" "${CPU_H[$name]}" "${RSS[$name]}" \
      "${ANON[$name]}" "${FILE[$name]}" "${THR[$name]}"
  done
done
for mode in $MODES; do
  echo "agent-$mode threads created per hour (lower bound): ${THREADS_PER_HOUR[$mode]}"
done
echo
for mode in $MODES; do
  for peer in node_exporter collectd; do
    awk -v a="${CPU_H[agent-$mode]}" -v p="${CPU_H[$peer/$mode]}" -v m="$mode" -v n="$peer" \
      'BEGIN { if (p > 0) printf "agent-%s / %s CPU: %.1fx\n", m, n, a / p; else printf "agent-%s / %s CPU: (peer used no CPU)\n", m, n }'
  done
  echo "samples received by the sink from agent-$mode in ${MINUTES} min: ${SAMPLES[$mode]}"
done

# ---- the plot ----
PLOT="$ROOT/footprint.png"
gnuplot <<GP
set terminal pngcairo size 900,520 noenhanced
set output "$PLOT"
set title "Cumulative CPU over the measuring window (${MINUTES} min each, $(date -u +%Y-%m-%d))"
set xlabel "seconds into the window"
set ylabel "CPU seconds"
set key left top
plot $(for mode in $MODES; do
  printf '"%s" using 1:2 with lines lw 2 title "agent (%s)", ' "$WORK/cpu-$mode.dat" "$mode"
done) \
     "$WORK/cpu-${MODES%% *}.dat" using 1:3 with lines title "node_exporter", \
     "$WORK/cpu-${MODES%% *}.dat" using 1:4 with lines title "collectd"
GP
echo "plot: $PLOT"
