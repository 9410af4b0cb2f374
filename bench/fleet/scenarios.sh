# shellcheck shell=bash
# The scenarios of the fleet run, one function each, sourced by run.sh. Each marks its start,
# its actions and its end in $RUN_DIR/events.tsv (Unix time, scenario, what) and leaves the
# back end and the ensemble as it found them. Durations are in seconds; OBSERVE_S is the time
# watched after the last action.

OBSERVE_S=${OBSERVE_S:-120}
ZK_OUTAGE_S=${ZK_OUTAGE_S:-30}            # longer than the agents' session time-out
BACKEND_DOWN_S=${BACKEND_DOWN_S:-$(awk "BEGIN{print int(600*$FACTOR)}")}
ROLLING_GAP_S=${ROLLING_GAP_S:-10}         # between the restarts of two instances
FROZEN_S=${FROZEN_S:-120}                  # how long transfer_frozen keeps its instance stopped
SCENARIOS_ALL=(steady transfer_added transfer_removed rolling_restart transfer_frozen
               zk_leader_killed zk_unreachable backend_down)

# pause SECONDS: a sleep that a signal to the script interrupts at once.
pause() { sleep "$1" & wait $!; }

mark() { printf '%s\t%s\t%s\n' "$(date +%s.%N | cut -c1-14)" "$1" "$2" >>"$RUN_DIR/events.tsv"; }

scenario_steady() {
  mark steady start
  pause "$OBSERVE_S"
  mark steady end
}

scenario_transfer_added() {
  mark transfer_added start
  sink_start t$((SINKS_TRANSFER + 1))
  mark transfer_added "t$((SINKS_TRANSFER + 1)) registered"
  pause "$OBSERVE_S"
  mark transfer_added end
}

scenario_transfer_removed() {
  local name=t$((SINKS_TRANSFER + 1))
  mark transfer_removed start
  [ -n "${sink_pid[$name]:-}" ] || { sink_start "$name"; sleep 20; }
  sink_stop "$name"
  mark transfer_removed "$name stopped"
  pause "$OBSERVE_S"
  mark transfer_removed end
}

scenario_rolling_restart() {
  local k
  mark rolling_restart start
  for k in $(seq 1 "$SINKS_TRANSFER"); do
    sink_stop "t$k"
    mark rolling_restart "t$k stopped"
    sleep 2
    sink_start "t$k"
    mark rolling_restart "t$k started"
    pause "$ROLLING_GAP_S"
  done
  pause "$OBSERVE_S"
  mark rolling_restart end
}

# One transfer instance hangs: its process is stopped (SIGSTOP), so its port still accepts
# connections and nothing answers; its ZooKeeper session expires meanwhile and its node leaves.
# After FROZEN_S it runs on (SIGCONT) and registers again.
scenario_transfer_frozen() {
  local name=t1 p
  mark transfer_frozen start
  p=${sink_pid[$name]:-}
  if [ -z "$p" ]; then
    mark transfer_frozen "$name not running"
  else
    kill -STOP "$p"
    mark transfer_frozen "$name frozen"
    pause "$FROZEN_S"
    kill -CONT "$p"
    mark transfer_frozen "$name resumed"
  fi
  pause "$OBSERVE_S"
  mark transfer_frozen end
}

scenario_zk_leader_killed() {
  local leader
  mark zk_leader_killed start
  leader=$(zk_leader)
  if [ -z "$leader" ]; then
    mark zk_leader_killed "no leader found"
  else
    zk_kill_node "$leader" KILL
    mark zk_leader_killed "node $leader killed"
    pause "$((OBSERVE_S / 2))"
    zk_start_node "$leader"
    zk_wait_serving 120 || mark zk_leader_killed "ensemble not serving after restart"
    mark zk_leader_killed "node $leader back"
  fi
  pause "$((OBSERVE_S / 2))"
  mark zk_leader_killed end
}

scenario_zk_unreachable() {
  mark zk_unreachable start
  zk_pause
  mark zk_unreachable "all nodes paused"
  pause "$ZK_OUTAGE_S"
  zk_resume
  mark zk_unreachable "all nodes resumed"
  zk_wait_serving 120 || mark zk_unreachable "ensemble not serving after resume"
  pause "$OBSERVE_S"
  mark zk_unreachable end
}

# Every sink that runs goes down, also one an earlier scenario added (transfer_added without
# transfer_removed after it), and comes back.
scenario_backend_down() {
  local name running=()
  mark backend_down start
  for name in "${!sink_pid[@]}"; do [ -z "${sink_pid[$name]}" ] || running+=("$name"); done
  for name in "${running[@]}"; do sink_stop "$name"; done
  mark backend_down "all sinks stopped"
  pause "$BACKEND_DOWN_S"
  for name in "${running[@]}"; do sink_start "$name"; done
  mark backend_down "all sinks started"
  pause "$OBSERVE_S"
  mark backend_down end
}
