#!/usr/bin/env bash
# Sets up and runs the agent against a local back end: a private ZooKeeper on 127.0.0.1:2181,
# the project's sink service registered in it as the transfer and heartbeat services, and the
# agent with etc/cfg.example.json (CONFIG=<file> uses another one). The sink hands out the
# monitored processes, ports and kernel-log keyword rules of etc/sink-lists.example.json
# (LISTS=<file> uses another one). Everything runs under
# var/run-local/. Once the agent is up it prints when the first samples are due and then, every
# few seconds, how many samples the sink received (LOG=1 also follows the agent's log). Ctrl-C
# stops all; DURATION=<seconds> stops after that long.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/install-deps.sh

BUILD="${BUILD_DIR:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target agent sink

WORK="$ROOT/var/run-local"
mkdir -p "$WORK/log"
ZK_PORT=2181
# shellcheck source=scripts/local-backend.sh
source "$ROOT/scripts/local-backend.sh"

stop_at_exit

echo "== starting ZooKeeper on 127.0.0.1:$ZK_PORT and the sink service"
start_backend "$WORK" "$ZK_PORT" "$BUILD/tools/sink/sink" "${LISTS:-$ROOT/etc/sink-lists.example.json}"
cat "$WORK/sink.out"

echo "== starting the agent (its log: $WORK/log/; LOG=1 follows it here)"
cp "${CONFIG:-$ROOT/etc/cfg.example.json}" "$WORK/cfg.json"
(cd "$WORK" && exec "$BUILD/src/agent/agent" -c "$WORK/cfg.json" >"$WORK/agent.out" 2>&1) &
pids+=($!)
agent_pid=$!
started=$(date +%s)

# The agent is up once it says so; its API then tells the collector periods.
for _ in $(seq 1 120); do
  grep -q "start agent success" "$WORK/agent.out" 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$WORK/agent.out"; exit 1; }
  sleep 0.5
done
cat "$WORK/agent.out"
port=$(grep -o '"listen_port"[^0-9]*[0-9]*' "$WORK/cfg.json" | grep -o '[0-9]*$' || echo 1988)
period=$(curl -s "http://127.0.0.1:$port/api/status" | grep -o '"period_s":[0-9]*' |
  grep -o '[0-9]*$' | sort -n | head -1 || true)
period=${period:-60}
# A group's first pass comes a random offset (0 to one period) plus one period after start.
echo "== agent up: its status page is http://127.0.0.1:$port/ (JSON: /api/status); a summary:" \
  "$BUILD/src/agent/agent -status -c $WORK/cfg.json"
echo "== first samples due between $(date -d "@$((started + period))" +%T) and" \
  "$(date -d "@$((started + 2 * period))" +%T) (collector periods of ${period} s: the first pass" \
  "comes ${period}-$((2 * period)) s after start)"

if [ "${LOG:-0}" = 1 ]; then
  tail -n +1 -F "$WORK"/log/*.log 2>/dev/null &
  pids+=($!)
fi

# A running count of what the sink received, every few seconds.
count_samples() { wc -l <"$WORK/sink-records.jsonl" 2>/dev/null || echo 0; }
end=$((started + ${DURATION:-0}))
last=0
while kill -0 "$agent_pid" 2>/dev/null; do
  sleep 5
  now=$(date +%s)
  n=$(count_samples)
  if [ "$n" -eq 0 ] && [ "$now" -lt $((started + 2 * period)) ]; then
    echo "[$(date +%T)] samples received by the sink: 0 (first pass due by" \
      "$(date -d "@$((started + 2 * period))" +%T))"
  else
    echo "[$(date +%T)] samples received by the sink: $n (+$((n - last)))"
  fi
  last=$n
  if [ -n "${DURATION:-}" ] && [ "$now" -ge "$end" ]; then break; fi
done
echo "== samples recorded by the sink: $(count_samples)"
