# shellcheck shell=bash
# The back end of the fleet run, sourced by run.sh: sink processes registered in the ensemble,
# SINKS_TRANSFER as the transfer service and SINKS_HEARTBEAT as the heartbeat service. Sink
# tK listens on 127.0.200.K and hK on 127.0.201.K, all on gRPC port SINK_PORT; each has its own
# control port on 127.0.0.1 and records every sample it receives. Files under $RUN_DIR/sinks/NAME.

SINK_PORT=${SINK_PORT:-17000}
SINK_CONTROL_BASE=${SINK_CONTROL_BASE:-18000}
SINKS_TRANSFER=${SINKS_TRANSFER:-5}
SINKS_HEARTBEAT=${SINKS_HEARTBEAT:-3}
declare -A sink_pid=()

sink_ip() {
  case $1 in
    t*) echo "127.0.200.${1#t}" ;;
    h*) echo "127.0.201.${1#h}" ;;
  esac
}
sink_control_port() {
  case $1 in
    t*) echo $((SINK_CONTROL_BASE + ${1#t})) ;;
    h*) echo $((SINK_CONTROL_BASE + 100 + ${1#h})) ;;
  esac
}

# sink_start NAME: starts sink NAME (t1, h2, ...) and waits until it listens (30 s at most).
sink_start() {
  local name=$1 dir=$RUN_DIR/sinks/$1 path
  mkdir -p "$dir"
  touch "$dir/out.log"
  case $name in
    t*) path=/kestrel3/transfer ;;
    h*) path=/kestrel3/heartbeat ;;
  esac
  "$SINK_BIN" --ip "$(sink_ip "$name")" --port "$SINK_PORT" \
    --control-port "$(sink_control_port "$name")" --record "$dir/records.jsonl" \
    --zk "$(zk_conn_str)" --register "$path" >>"$dir/out.log" 2>&1 &
  sink_pid[$name]=$!
  pids+=($!)
  sink_control_port "$name" >"$dir/control_port"
  local deadline=$((SECONDS + 30)) before
  before=$(grep -c "sink listening" "$dir/out.log" || true)
  while [ $SECONDS -lt $deadline ]; do
    [ "$(grep -c "sink listening" "$dir/out.log")" -gt "$before" ] && return 0
    sleep 0.2
  done
  echo "sink $name did not start; see $dir/out.log" >&2
  return 1
}

# sink_stop NAME [SIGNAL]: ends sink NAME (default TERM: it closes its ZooKeeper session, so its
# instance node goes at once; KILL leaves the node until the session times out).
sink_stop() {
  local name=$1 sig=${2:-TERM} p=${sink_pid[$1]:-}
  [ -n "$p" ] || return 0
  kill -"$sig" "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  sink_pid[$name]=""
}

sink_names() {
  local k
  for k in $(seq 1 "$SINKS_TRANSFER"); do echo "t$k"; done
  for k in $(seq 1 "$SINKS_HEARTBEAT"); do echo "h$k"; done
}

backend_start() {
  local name
  for name in $(sink_names); do sink_start "$name" || return 1; done
}
