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
mkdir -p "$WORK/log"
ZK_PORT=2181
# shellcheck source=scripts/local-backend.sh
source "$ROOT/scripts/local-backend.sh"

stop_at_exit

echo "== starting ZooKeeper on 127.0.0.1:$ZK_PORT and the sink service"
start_backend "$WORK" "$ZK_PORT" "$BUILD/tools/sink/sink" "${LISTS:-$ROOT/etc/sink-lists.example.json}"
cat "$WORK/sink.out"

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
