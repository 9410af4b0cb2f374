#!/usr/bin/env bash
# Fleet run: N real agents (default 300), each on its own loopback address, against a
# three-node ZooKeeper ensemble and several sinks, through a list of scenarios (default all):
#   bench/fleet/run.sh [N] [SCENARIO...]
# Scenarios: steady transfer_added transfer_removed rolling_restart transfer_frozen
#            zk_leader_killed zk_unreachable backend_down
# Environment:
#   RUN_DIR          where everything is written (default /tmp/k3-fleet/<date-time>)
#   CONFIG_OVERLAY   JSON file merged into every agent's configuration (old vs new settings)
#   FACTOR           one factor for every period and time-out of the configuration (default 1)
#   AGENT_BIN, SINK_BIN  the binaries (default build/src/agent/agent, build/tools/sink/sink)
#   WARMUP_S         seconds between the last agent start and the first scenario (default 60)
#   DRAIN_S          seconds after the last scenario, for resent samples to arrive (default 90)
#   BASELINE_S       seconds of ensemble load measured before the agents start (default 30)
#   and the durations of scenarios.sh, the ports of lib/*.sh.
# Afterwards: bench/fleet/report.sh RUN_DIR. Every process started here ends with the script,
# also on Ctrl-C.
set -euo pipefail

FLEET_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$FLEET_DIR/../.." && pwd)
N=${1:-300}
shift || true
FACTOR=${FACTOR:-1}
AGENT_BIN=${AGENT_BIN:-$REPO/build/src/agent/agent}
SINK_BIN=${SINK_BIN:-$REPO/build/tools/sink/sink}
CONFIG_TEMPLATE=${CONFIG_TEMPLATE:-$REPO/etc/cfg.example.json}
CONFIG_OVERLAY=${CONFIG_OVERLAY:-}
WARMUP_S=${WARMUP_S:-60}
DRAIN_S=${DRAIN_S:-90}
BASELINE_S=${BASELINE_S:-30}
RUN_DIR=${RUN_DIR:-/tmp/k3-fleet/$(date +%Y%m%d-%H%M%S)}

# shellcheck source=bench/fleet/lib/ensemble.sh
source "$FLEET_DIR/lib/ensemble.sh"
# shellcheck source=bench/fleet/lib/backend.sh
source "$FLEET_DIR/lib/backend.sh"
# shellcheck source=bench/fleet/lib/agents.sh
source "$FLEET_DIR/lib/agents.sh"
# shellcheck source=bench/fleet/scenarios.sh
source "$FLEET_DIR/scenarios.sh"

SCENARIOS=("$@")
[ ${#SCENARIOS[@]} -gt 0 ] || SCENARIOS=("${SCENARIOS_ALL[@]}")
for s in "${SCENARIOS[@]}"; do
  declare -F "scenario_$s" >/dev/null || { echo "unknown scenario: $s" >&2; exit 2; }
done
for b in "$AGENT_BIN" "$SINK_BIN"; do
  [ -x "$b" ] || { echo "missing $b: cmake --build build --target agent sink -j2" >&2; exit 1; }
done
[ -z "$CONFIG_OVERLAY" ] || /usr/bin/python3 -m json.tool "$CONFIG_OVERLAY" >/dev/null ||
  { echo "CONFIG_OVERLAY $CONFIG_OVERLAY is not JSON" >&2; exit 2; }

# Each agent holds a few dozen descriptors; ZooKeeper and the sinks one or more per agent.
need_fds=$((N * 4 + 1024))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$need_fds" ]; then
  ulimit -n "$need_fds" 2>/dev/null ||
    { echo "ulimit -n is $(ulimit -n), $need_fds needed" >&2; exit 1; }
fi

# Every agent runs about two dozen threads.
need_procs=$((N * 30 + 2000))
if [ "$(ulimit -u)" != unlimited ] && [ "$(ulimit -u)" -lt "$need_procs" ]; then
  ulimit -u "$need_procs" 2>/dev/null ||
    { echo "ulimit -u is $(ulimit -u), $need_procs needed" >&2; exit 1; }
fi
# The fixed ports stay below the ephemeral range, which the agents' own connections use.
ephemeral_low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
if [ $((AGENT_HTTP_BASE + N)) -ge "$ephemeral_low" ]; then
  echo "agent HTTP ports up to $((AGENT_HTTP_BASE + N)) reach the ephemeral range from" \
    "$ephemeral_low: lower AGENT_HTTP_BASE or set it to 0" >&2
  exit 2
fi

pids=()
stop_all() {
  trap - EXIT INT TERM
  local p
  # Agents first (they would log the back end's end), then the rest, each by its own ID.
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  sleep 2
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_all EXIT
trap 'exit 130' INT TERM

mkdir -p "$RUN_DIR/agents" "$RUN_DIR/sinks" "$RUN_DIR/zk"
{
  echo "n=$N"
  echo "factor=$FACTOR"
  echo "zk_tick_ms=$ZK_TICK_MS"
  echo "sinks_transfer=$SINKS_TRANSFER"
  echo "sinks_heartbeat=$SINKS_HEARTBEAT"
  echo "overlay=${CONFIG_OVERLAY:-none}"
  echo "agent=$AGENT_BIN $(cd "$REPO" && git rev-parse --short HEAD 2>/dev/null || true)"
  echo "scenarios=${SCENARIOS[*]}"
  echo "clk_tck=$(getconf CLK_TCK)"
} >"$RUN_DIR/run.env"
[ -z "$CONFIG_OVERLAY" ] || cp "$CONFIG_OVERLAY" "$RUN_DIR/overlay.json"
echo "fleet run of $N agents in $RUN_DIR"

zk_start_ensemble || { echo "the ensemble did not serve; see $RUN_DIR/zk" >&2; exit 1; }
/usr/bin/python3 "$FLEET_DIR/probe.py" --run-dir "$RUN_DIR" --zk-base "$ZK_BASE_PORT" &
pids+=($!)
backend_start
# The ensemble's load without agents (the sinks' sessions and this script's probes), taken off
# the per-agent figures by the report.
mark run baseline
pause "$BASELINE_S"
mark run backend
agents_configure
agents_start
mark run "agents started"
pause "$WARMUP_S"
echo "$(agents_alive) of $N agents running"
for s in "${SCENARIOS[@]}"; do
  echo "$(date +%T) scenario $s"
  "scenario_$s"
done
pause "$DRAIN_S"
mark run drained
agents_stats "$RUN_DIR/agent-stats.jsonl"
echo "$(agents_alive) of $N agents running at the end"
echo "done: bench/fleet/report.sh $RUN_DIR"
