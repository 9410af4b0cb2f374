#!/usr/bin/env bash
# The push path under load, measured in one run on this machine: wrk posts a 100-sample
# numeric batch to the agent's /api/update (the agent forwards each request to the sink it
# finds through ZooKeeper), then push_raw_client sends the same batch straight to the same sink
# with Transfer.Update at the same concurrency: the raw ceiling. Everything runs on loopback.
# Prints, per concurrency, requests/s, p50 and p99 of both, and the ratio agent/raw; then the
# agent's thread count at rest before and after the load, and the CPU time per request that the
# agent and the sink spent in each run: where the time goes when both share the processors.
# Last, the agent's CPU time per answer of the local read routes (/api/status, /api/stats and
# the status page) beside /api/version, the floor of the HTTP path.
#
#   bench/push_bench.sh              RUN_SECONDS=<per run> (default 5)   CONNECTIONS="1 50"
#   ROUNDS=<n> (default 3): agent and raw run in turn n times per concurrency; medians shown
#   BUILD_DIR=<dir>   ZK_PORT, AGENT_HTTP_PORT (default 2191, 19880): ports on 127.0.0.1
#   AGENT=<program>   another agent build to measure (default: the one of BUILD_DIR)
#   K3_RAW_SHARED_CONNECTION=1: the raw client's callers share one connection (as the agent's
#   pooled channels share one transport per address) instead of a connection each
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_PER_RUN="${RUN_SECONDS:-5}"
ROUNDS="${ROUNDS:-3}"
CONNECTIONS="${CONNECTIONS:-1 50}"
BUILD="${BUILD_DIR:-$ROOT/build}"
WORK="$ROOT/var/push-bench"
ZK_PORT="${ZK_PORT:-2191}"
HTTP_PORT="${AGENT_HTTP_PORT:-19880}"
AGENT="${AGENT:-$BUILD/src/agent/agent}"

command -v wrk >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk >/dev/null
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j 2 --target agent sink push_raw_client >/dev/null

rm -rf "$WORK"
mkdir -p "$WORK"
# shellcheck source=scripts/local-backend.sh
source "$ROOT/scripts/local-backend.sh"
stop_at_exit

# The sink keeps no record file: at these rates it would write hundreds of MB a run.
start_zookeeper "$WORK" "$ZK_PORT" || { echo "ZooKeeper did not start" >&2; exit 1; }
start_sink "$BUILD/tools/sink/sink" "$ZK_PORT" "$WORK/sink.out" ||
  { cat "$WORK/sink.out"; echo "the sink did not start" >&2; exit 1; }
SINK_PID=${pids[-1]}
SINK_ADDR=$(sed -n 's/^sink listening on \([0-9.:]*\) control.*/\1/p' "$WORK/sink.out")
sleep 1  # the sink registers its instance nodes

# No collector group runs (transfer.interval and every interval.* are an hour), so the agent
# serves pushes alone.
cat >"$WORK/cfg.json" <<CFG
{
  "ip": "127.0.0.2", "zk": "127.0.0.1:$ZK_PORT",
  "heartbeat": {"ns": "/kestrel3/heartbeat", "enabled": false, "timeout": 10},
  "transfer": {"ns": "/kestrel3/transfer", "enabled": true, "interval": 3600, "timeout": 10},
  "interval": {"cpu": 3600, "net": 3600, "mem": 3600, "load": 3600, "diskio": 3600, "agent": 3600},
  "log": {"logdir": "$WORK/log", "logprefix": "agent_", "logsuffix": ".log", "logsize": 50,
          "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800},
  "http": {"enabled": true, "listen_port": $HTTP_PORT},
  "package": {"size": 100, "frequency": 5, "queuelen": 10000},
  "resend": {"enabled": false, "datadir": "$WORK/resend", "datadirgray": "$WORK/resend_gray"}
}
CFG
# The agent and the idle clients below hold a thousand connections each.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
(cd "$WORK" && exec "$AGENT" -c "$WORK/cfg.json" >"$WORK/agent.out" 2>&1) &
AGENT_PID=$!
pids+=($AGENT_PID)
for _ in $(seq 1 100); do grep -q "start agent success" "$WORK/agent.out" && break; sleep 0.2; done
grep -q "start agent success" "$WORK/agent.out" || { cat "$WORK/agent.out"; exit 1; }

BODY=$(python3 -c '
import json
print(json.dumps([{"Metric": "bench.push.value", "Endpoint": "127.0.0.2", "Tags": "n=%d" % i,
                   "Value": i, "Timestamp": 1700000000, "MetricType": "gauge", "Frequency": 60}
                  for i in range(100)]))')
cat >"$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = [==[$BODY]==]
wrk.headers["Content-Type"] = "application/json"
done = function(summary, latency, requests)
  io.write(string.format("requests %d errors %d rps %.1f p50_ms %.3f p99_ms %.3f\n",
    summary.requests, summary.errors.status + summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout,
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
LUA
sed -e '/^wrk.method/d' -e '/^wrk.body/d' -e '/^wrk.headers/d' "$WORK/post.lua" >"$WORK/get.lua"
# One request first: the agent resolves the sink and opens its connection.
curl -sf -X POST --data-binary "$BODY" "http://127.0.0.1:$HTTP_PORT/api/update" >/dev/null ||
  { echo "the first push failed"; tail -5 "$WORK"/log/agent_*.log; exit 1; }
threads() { ls "/proc/$AGENT_PID/task" | wc -l; }
# CPU time of a process so far, in clock ticks (user + system).
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
TICK_HZ=$(getconf CLK_TCK)
# CPU milliseconds per request of process $1 between two tick readings.
per_request() { awk -v a="$1" -v b="$2" -v n="$3" -v hz="$TICK_HZ" 'BEGIN { printf "%.3f", (n > 0 ? (b - a) * 1000 / hz / n : 0) }'; }
THREADS_BEFORE=$(threads)

field() { sed -n "s/.*$1 \([0-9.]*\).*/\1/p" <<<"$2"; }
# The median of the numbers after the first argument, printed with that printf format.
median() {
  local format=$1
  shift
  printf '%s\n' "$@" | sort -g |
    awk -v f="$format" '{ v[NR] = $1 } END { printf f, (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
rows=()
cpu_rows=()
for c in $CONNECTIONS; do
  # Agent and raw take turns, ROUNDS times, so that a change in the machine's load between
  # them (other jobs on a shared machine) touches both alike; the row shows the medians.
  agent_rps=() agent_p50=() agent_p99=() raw_rps=() raw_p50=() raw_p99=() ratios=()
  n_agent=0 n_raw=0 agent_ticks=0 sink_ticks=0 sink_raw_ticks=0 peak_threads=0
  for _ in $(seq 1 "$ROUNDS"); do
    agent_before=$(ticks "$AGENT_PID") sink_before=$(ticks "$SINK_PID")
    agent=$(wrk -t "$((c < 2 ? 1 : 2))" -c "$c" -d "${SECONDS_PER_RUN}s" --latency -s "$WORK/post.lua" \
      "http://127.0.0.1:$HTTP_PORT/api/update" | grep '^requests ')
    peak_threads=$(( $(threads) > peak_threads ? $(threads) : peak_threads ))
    agent_after=$(ticks "$AGENT_PID") sink_after=$(ticks "$SINK_PID")
    raw=$("$BUILD/bench/push_raw_client" "$SINK_ADDR" "$c" "$SECONDS_PER_RUN" 100)
    sink_raw_after=$(ticks "$SINK_PID")
    agent_ticks=$((agent_ticks + agent_after - agent_before))
    sink_ticks=$((sink_ticks + sink_after - sink_before))
    sink_raw_ticks=$((sink_raw_ticks + sink_raw_after - sink_after))
    n_agent=$((n_agent + $(field requests "$agent"))) n_raw=$((n_raw + $(field requests "$raw")))
    agent_rps+=("$(field rps "$agent")") agent_p50+=("$(field p50_ms "$agent")")
    agent_p99+=("$(field p99_ms "$agent")")
    raw_rps+=("$(field rps "$raw")") raw_p50+=("$(field p50_ms "$raw")") raw_p99+=("$(field p99_ms "$raw")")
    ratios+=("$(awk -v a="${agent_rps[-1]}" -v r="${raw_rps[-1]}" 'BEGIN { printf "%.2f", a / r }')")
    errors=$(field errors "$agent")
    [ "${errors:-0}" = 0 ] || echo "warning: $errors failed requests at $c connections"
  done
  cpu_rows+=("$(printf '%5d | %13s %13s | %13s' "$c" \
    "$(per_request 0 "$agent_ticks" "$n_agent")" "$(per_request 0 "$sink_ticks" "$n_agent")" \
    "$(per_request 0 "$sink_raw_ticks" "$n_raw")")")
  rows+=("$(printf '%5d | %9s %8s %8s | %9s %8s %8s | %5s | %-14s | %s' "$c" \
    "$(median %.1f "${agent_rps[@]}")" "$(median %.3f "${agent_p50[@]}")" \
    "$(median %.3f "${agent_p99[@]}")" "$(median %.1f "${raw_rps[@]}")" \
    "$(median %.3f "${raw_p50[@]}")" "$(median %.3f "${raw_p99[@]}")" \
    "$(median %.2f "${ratios[@]}")" "${ratios[*]}" "$peak_threads")")
done
sleep 2
echo "== push path: agent /api/update (wrk) against Transfer.Update straight to the sink"
echo "(medians of $ROUNDS rounds of ${SECONDS_PER_RUN} s each, agent and raw in turn)"
echo "conns |  agent r/s  p50 ms   p99 ms |    raw r/s  p50 ms   p99 ms | ratio | each round     | agent threads at most"
printf '%s\n' "${rows[@]}"
echo "== CPU milliseconds per request (user + system)"
echo "conns | agent (agent) sink (agent) |   sink (raw)"
printf '%s\n' "${cpu_rows[@]}"
echo "agent threads at rest: $THREADS_BEFORE before the load, $(threads) after"

# One push at a time, with no other client and then with 1,000 idle keep-alive connections
# open: the time curl measures for the whole exchange.
push_times() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null -w '%{time_total}\n' -X POST --data-binary "$BODY" \
      "http://127.0.0.1:$HTTP_PORT/api/update"
  done | awk '{ printf "%.3f\n", $1 * 1000 }' | sort -g |
    awk '{ v[NR] = $1 } END { printf "p50 %.3f ms, p90 %.3f ms, max %.3f ms", v[int(NR * 0.5)], v[int(NR * 0.9)], v[NR] }'
}
echo "== one push at a time (100 pushes)"
echo "no other connection:        $(push_times)"
python3 - "$HTTP_PORT" "$WORK/idle.ready" <<'PY' &
import socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(1000)]
open(sys.argv[2], "w").close()
time.sleep(300)
PY
IDLE_PID=$!
pids+=($IDLE_PID)
for _ in $(seq 1 200); do [ -e "$WORK/idle.ready" ] && break; sleep 0.1; done
sleep 1  # the agent has taken them all in
echo "1,000 idle connections open: $(push_times)"
kill "$IDLE_PID" 2>/dev/null || true

# What one answer of the local read routes costs the agent, one client asking back to back:
# /api/version (a constant) is the floor of the HTTP path itself.
echo "== CPU milliseconds per answer of local read routes (one client, ${SECONDS_PER_RUN} s each)"
echo "route        |  answers/s | agent CPU ms per answer"
for route in /api/version /api/status /api/stats /; do
  before=$(ticks "$AGENT_PID")
  out=$(wrk -t 1 -c 1 -d "${SECONDS_PER_RUN}s" -s "$WORK/get.lua" "http://127.0.0.1:$HTTP_PORT$route" |
    grep '^requests ')
  after=$(ticks "$AGENT_PID")
  printf '%-12s | %10s | %s\n' "$route" "$(field rps "$out")" \
    "$(per_request "$before" "$after" "$(field requests "$out")")"
done
