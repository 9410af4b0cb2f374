# shellcheck shell=bash
# Sourced by the scripts that run the agent against a local back end: a private ZooKeeper on
# 127.0.0.1 and the sink registered in it as the transfer and heartbeat services. Each start
# appends the new process's ID to the caller's `pids` array, which the caller stops at its end.

# start_zookeeper <dir> <port>: ZooKeeper on 127.0.0.1:<port>, its data and output under <dir>.
# Fails when it does not answer within 60 seconds.
start_zookeeper() {
  local dir=$1 port=$2
  mkdir -p "$dir/zk-data"
  cat >"$dir/zoo.cfg" <<CFG
tickTime=2000
dataDir=$dir/zk-data
clientPort=$port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr,mntr
CFG
  java -cp /usr/share/java/zookeeper.jar:/usr/share/java/zookeeper-jute.jar:/usr/share/java/slf4j-api.jar:/usr/share/java/slf4j-simple.jar \
    org.apache.zookeeper.server.ZooKeeperServerMain "$dir/zoo.cfg" >"$dir/zookeeper.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do zookeeper_ok "$port" && return 0; sleep 0.2; done
  zookeeper_ok "$port"
}

# zookeeper_ok <port>: whether the ZooKeeper on 127.0.0.1:<port> answers "imok" within 5 seconds.
# A probe that arrives while the server is still loading its database may never be answered nor
# closed, so the read has a time limit.
zookeeper_ok() {
  [ "$(timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf ruok >&3 && cat <&3' _ "$1" 2>/dev/null)" = "imok" ]
}

# start_sink <sink-binary> <zk-port> <output-file> [sink options...]: the sink on free loopback
# ports, registered under /kestrel3/transfer and /kestrel3/heartbeat, writing its output to
# <output-file>. Fails when it does not report listening within 10 seconds.
start_sink() {
  local sink=$1 zk_port=$2 out=$3
  shift 3
  "$sink" --port 0 --control-port 0 "$@" \
    --zk "127.0.0.1:$zk_port" --register /kestrel3/transfer --register /kestrel3/heartbeat \
    >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do grep -q "sink listening" "$out" && return 0; sleep 0.2; done
  grep -q "sink listening" "$out"
}

# stop_at_exit: starts the caller's `pids` array afresh and stops every process in it when the
# calling script ends.
stop_at_exit() {
  pids=()
  trap stop_started EXIT INT TERM
}
stop_started() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

# start_backend <dir> <zk-port> <sink-binary> <lists-file>: ZooKeeper, then the sink recording
# every sample to <dir>/sink-records.jsonl and handing out the lists of <lists-file>; exits the
# calling script when either does not start. Returns once the sink had a second to register.
start_backend() {
  local dir=$1 zk_port=$2 sink=$3 lists=$4
  start_zookeeper "$dir" "$zk_port" || { echo "ZooKeeper did not start" >&2; exit 1; }
  start_sink "$sink" "$zk_port" "$dir/sink.out" --record "$dir/sink-records.jsonl" \
    --lists "$lists" || { cat "$dir/sink.out"; echo "the sink did not start" >&2; exit 1; }
  sleep 1  # the sink registers its instance nodes
}
