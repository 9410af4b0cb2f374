# shellcheck shell=bash
# A three-node ZooKeeper ensemble on 127.0.0.1 for the fleet run, sourced by run.sh.
# Node k (1..3) listens for clients on ZK_BASE_PORT+k, for the quorum on ZK_BASE_PORT+10+k and
# for elections on ZK_BASE_PORT+20+k; its files live under $RUN_DIR/zk/nodeK. Every start
# records the node's process ID in zk_pid[k], in the caller's `pids` array and in nodeK/pid
# (read by the probe).

ZK_BASE_PORT=${ZK_BASE_PORT:-21800}
ZK_TICK_MS=${ZK_TICK_MS:-2000}
ZK_NODES=(1 2 3)
declare -A zk_pid=()

zk_client_port() { echo $((ZK_BASE_PORT + $1)); }

# "127.0.0.1:p1,127.0.0.1:p2,127.0.0.1:p3"
zk_conn_str() {
  local s="" k
  for k in "${ZK_NODES[@]}"; do s+="${s:+,}127.0.0.1:$(zk_client_port "$k")"; done
  echo "$s"
}

zk_write_config() {
  local k=$1 dir=$RUN_DIR/zk/node$1 j
  mkdir -p "$dir/data"
  echo "$k" >"$dir/data/myid"
  {
    echo "tickTime=$ZK_TICK_MS"
    echo "initLimit=10"
    echo "syncLimit=5"
    echo "dataDir=$dir/data"
    echo "clientPort=$(zk_client_port "$k")"
    echo "clientPortAddress=127.0.0.1"
    echo "maxClientCnxns=0"
    echo "admin.enableServer=false"
    echo "4lw.commands.whitelist=ruok,srvr,mntr,srst,cons"
    for j in "${ZK_NODES[@]}"; do
      echo "server.$j=127.0.0.1:$((ZK_BASE_PORT + 10 + j)):$((ZK_BASE_PORT + 20 + j))"
    done
  } >"$dir/zoo.cfg"
}

# zk_start_node K: starts node K (its data kept from an earlier start) and returns at once.
zk_start_node() {
  local k=$1 dir=$RUN_DIR/zk/node$1
  [ -f "$dir/zoo.cfg" ] || zk_write_config "$k"
  local cp=/usr/share/java/zookeeper.jar:/usr/share/java/zookeeper-jute.jar
  cp+=:/usr/share/java/slf4j-api.jar:/usr/share/java/slf4j-simple.jar
  # No fsync of the transaction log: the run never needs the data to survive a machine crash,
  # and a busy shared disk would otherwise make every session wait for it.
  java -Xms32m -Xmx384m -XX:+UseSerialGC -Dzookeeper.forceSync=no \
    -Dorg.slf4j.simpleLogger.defaultLogLevel=warn -cp "$cp" \
    org.apache.zookeeper.server.quorum.QuorumPeerMain "$dir/zoo.cfg" >>"$dir/out.log" 2>&1 &
  zk_pid[$k]=$!
  pids+=($!)
  echo $! >"$dir/pid"
}

# zk_word PORT WORD: the answer to a four-letter word, empty when there is none within 3 s.
# A server that is starting or stopped may accept the connection and never answer.
zk_word() {
  timeout 3 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf %s "$2" >&3 && cat <&3' \
    _ "$1" "$2" 2>/dev/null || true
}

zk_mode() { zk_word "$(zk_client_port "$1")" srvr | sed -n 's/^Mode: //p'; }

# The node that reports "leader"; empty when none does.
zk_leader() {
  local k
  for k in "${ZK_NODES[@]}"; do
    [ "$(zk_mode "$k")" = leader ] && { echo "$k"; return; }
  done
}

# zk_wait_serving SECONDS: until every running node reports a mode and one of them leads.
zk_wait_serving() {
  local deadline=$((SECONDS + $1)) k all leader
  while [ $SECONDS -lt $deadline ]; do
    all=1 leader=0
    for k in "${ZK_NODES[@]}"; do
      [ -n "${zk_pid[$k]:-}" ] || continue
      case "$(zk_mode "$k")" in
        leader) leader=1 ;;
        follower|standalone) ;;
        *) all=0 ;;
      esac
    done
    [ $all = 1 ] && [ $leader = 1 ] && return 0
    sleep 0.5
  done
  return 1
}

zk_start_ensemble() {
  local k
  for k in "${ZK_NODES[@]}"; do zk_start_node "$k"; done
  zk_wait_serving 120
}

# zk_kill_node K [SIGNAL]: signals node K (default KILL) and waits for it to end.
zk_kill_node() {
  local k=$1 sig=${2:-KILL} p=${zk_pid[$1]:-}
  [ -n "$p" ] || return 0
  kill -"$sig" "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  zk_pid[$k]=""
  rm -f "$RUN_DIR/zk/node$k/pid"
}

# zk_pause / zk_resume: every node stops answering (SIGSTOP) and later goes on (SIGCONT): to the
# clients the servers are unreachable, connections hang instead of being refused.
zk_pause() { local k; for k in "${ZK_NODES[@]}"; do kill -STOP "${zk_pid[$k]}" 2>/dev/null || true; done; }
zk_resume() { local k; for k in "${ZK_NODES[@]}"; do kill -CONT "${zk_pid[$k]}" 2>/dev/null || true; done; }
