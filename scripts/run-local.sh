#!/usr/bin/env bash
# Sets up and runs the agent against a local back end: a private ZooKeeper on 127.0.0.1:2181,
# the project's sink service registered in it as the transfer and heartbeat services, and the
# agent with etc/cfg.example.json (CONFIG=<file> uses another one). The sink hands out the
# monitored processes, ports and kernel-log keyword rules of etc/sink-lists.example.json
# (LISTS=<file> uses another one). Everything runs under
# var/run-local/. Ctrl-C stops all; DURATION=<seconds> stops after that long.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/install-deps.sh

BUILD="${BUILD_DIR:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target agent sink

WORK="$ROOT/var/run-local"
mkdir -p "$WORK/zk-data" "$WORK/log"
ZK_PORT=2181
cat > "$WORK/zoo.cfg" <<CFG
tickTime=2000
dataDir=$WORK/zk-data
clientPort=$ZK_PORT
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr,mntr
CFG

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

echo "== starting ZooKeeper on 127.0.0.1:$ZK_PORT"
java -cp /usr/share/java/zookeeper.jar:/usr/share/java/zookeeper-jute.jar:/usr/share/java/slf4j-api.jar:/usr/share/java/slf4j-simple.jar \
  org.apache.zookeeper.server.ZooKeeperServerMain "$WORK/zoo.cfg" >"$WORK/zookeeper.out" 2>&1 &
pids+=($!)
zk_ok() { [ "$( (exec 3<>/dev/tcp/127.0.0.1/$ZK_PORT && printf ruok >&3 && cat <&3) 2>/dev/null)" = "imok" ]; }
for _ in $(seq 1 150); do zk_ok && break; sleep 0.2; done

echo "== starting the sink service"
"$BUILD/tools/sink/sink" --port 0 --control-port 0 --record "$WORK/sink-records.jsonl" \
  --lists "${LISTS:-$ROOT/etc/sink-lists.example.json}" \
  --zk 127.0.0.1:$ZK_PORT --register /kestrel3/transfer --register /kestrel3/heartbeat \
  >"$WORK/sink.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q "sink listening" "$WORK/sink.out" && break; sleep 0.2; done
cat "$WORK/sink.out"
sleep 1  # let the sink register its instance nodes

echo "== starting the agent"
cp "${CONFIG:-$ROOT/etc/cfg.example.json}" "$WORK/cfg.json"
(cd "$WORK" && exec "$BUILD/src/agent/agent" -c "$WORK/cfg.json") &
pids+=($!)
sleep 1
tail -n +1 -F "$WORK"/log/*.log 2>/dev/null &
pids+=($!)

if [ -n "${DURATION:-}" ]; then
  sleep "$DURATION"
  echo "== samples recorded by the sink: $(wc -l <"$WORK/sink-records.jsonl" 2>/dev/null || echo 0)"
else
  wait "${pids[2]}"
fi
