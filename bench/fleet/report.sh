#!/usr/bin/env bash
# Report of a fleet run (run.sh): one table per scenario, the extrapolation to 100,000 agents
# and one PNG per scenario (ZooKeeper requests/s and back-end samples/s over time).
#   bench/fleet/report.sh [-o OUT_DIR] RUN_DIR [OTHER_RUN_DIR]
# With two runs (e.g. today's settings and a CONFIG_OVERLAY with new ones) both tables are
# written and each PNG overlays the two. OUT_DIR defaults to the first RUN_DIR/report. Without
# matplotlib (bench/fleet/setup.sh) only the tables are written.
set -euo pipefail
FLEET_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=""
if [ "${1:-}" = -o ]; then out=$2; shift 2; fi
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 [-o OUT_DIR] RUN_DIR [OTHER_RUN_DIR]" >&2; exit 2; }
for d in "$@"; do
  [ -f "$d/run.env" ] && [ -f "$d/probe.jsonl" ] || { echo "$d is not a fleet run" >&2; exit 2; }
done
plots=()
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null ||
  { echo "no plots: they need bench/fleet/setup.sh" >&2; plots=(--no-plots); }
exec /usr/bin/python3 "$FLEET_DIR/report.py" --out "${out:-$1/report}" "${plots[@]}" "$@"
