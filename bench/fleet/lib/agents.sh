# shellcheck shell=bash
# The agents of the fleet run, sourced by run.sh. Agent i runs in $RUN_DIR/agents/aNNNN with its
# own configuration (fleet_config.py), log and resend directories; its process ID is in the
# caller's `pids` array and in aNNNN/pid.

AGENT_HTTP_BASE=${AGENT_HTTP_BASE:-30000}  # agent i serves HTTP on this + i; 0 turns HTTP off
AGENT_START_RATE=${AGENT_START_RATE:-30}   # agents started per second

agents_configure() {
  /usr/bin/python3 "$FLEET_DIR/fleet_config.py" --template "$CONFIG_TEMPLATE" \
    --overlay "${CONFIG_OVERLAY:-}" --count "$N" --dir "$RUN_DIR/agents" --zk "$(zk_conn_str)" \
    --factor "$FACTOR" --http-base "$AGENT_HTTP_BASE"
}

agents_start() {
  local i dir
  for i in $(seq 1 "$N"); do
    dir=$RUN_DIR/agents/$(printf 'a%04d' "$i")
    (cd "$dir" && exec "$AGENT_BIN" -c "$dir/cfg.json") >"$dir/out.log" 2>&1 &
    pids+=($!)
    echo $! >"$dir/pid"
    [ $((i % AGENT_START_RATE)) = 0 ] && sleep 1
  done
  return 0
}

# How many agents are still running.
agents_alive() {
  local n=0 f
  for f in "$RUN_DIR"/agents/a*/pid; do kill -0 "$(cat "$f")" 2>/dev/null && n=$((n + 1)); done
  echo "$n"
}

# agents_stats FILE: every agent's /api/stats answer, one JSON line per agent ({} when it does
# not answer within 5 s), read four at a time.
agents_stats() {
  local out=$1
  : >"$out"
  [ "$AGENT_HTTP_BASE" -gt 0 ] || return 0
  seq 1 "$N" | xargs -P 4 -I NUM sh -c 'curl -s --max-time 5 -o "$1/$(printf a%04d NUM)/stats.json" \
    "http://127.0.0.1:$(($2 + NUM))/api/stats" || true' _ "$RUN_DIR/agents" "$AGENT_HTTP_BASE"
  local f
  for f in "$RUN_DIR"/agents/a*/; do
    if [ -s "$f/stats.json" ]; then cat "$f/stats.json"; else printf '{}'; fi
    echo
  done >"$out"
}
