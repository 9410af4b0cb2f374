#!/usr/bin/env bash
# Runs the agent from BUILD_DIR under the restrictions of packaging/kestrel3-agent.service.in on a
# machine where systemd is not PID 1 (as root), to show that the unit's hardening takes nothing
# the agent needs:
#   1. the unit's exposure score (systemd-analyze security --offline) is printed;
#   2. what can be set up by hand is: a private mount namespace (PrivateMounts=) with /usr,
#      /boot and /etc read-only (ProtectSystem=full), /home, /root and /run/user read-only
#      (ProtectHome=read-only), empty /tmp and /var/tmp (PrivateTmp=), a host name namespace
#      (ProtectHostname=), no new privileges, the capability bounding set
#      (CapabilityBoundingSet=) and the umask (UMask=), all read from the unit file;
#   3. what systemd enforces with a system-call filter is checked on traces: every call the
#      agent and its commands make must be one SystemCallFilter= lets through, and none of the
#      calls RestrictAddressFamilies=, RestrictNamespaces=, LockPersonality=, RestrictRealtime=,
#      RestrictSUIDSGID=, ProtectClock= and ProtectKernelModules= refuse may be made;
#   4. under all that, `agent -once` runs every collector without a failure, and the agent
#      proper starts, joins its CPU cgroup, answers HTTP (HEAD included, and the profiling
#      routes), collects without a failed collector, reloads on SIGHUP and stops on SIGTERM
#      with status 0. Each run is made twice: traced for the calls of point 3, then for the
#      calls outside the filter.
#
#   sudo bash scripts/unit-restrictions-test.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$1" && pwd)
AGENT=$BUILD/src/agent/agent
[ "$(id -u)" = 0 ] || { echo "skipped: needs root" >&2; exit 0; }
for tool in unshare setpriv strace curl systemd-analyze; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: no $tool" >&2; exit 0; }
done

# Under /run: the private /tmp of the restricted run would hide a directory under /tmp.
WORK=$(mktemp -d /run/k3-unit-test.XXXXXX)
AGENT_PID=
MADE_GROUP=
cleanup() {
  local rc=$?
  [ -z "$AGENT_PID" ] || kill -KILL "$AGENT_PID" 2>/dev/null || true
  [ -z "$MADE_GROUP" ] || rmdir "$MADE_GROUP" 2>/dev/null || true
  rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT
# The restricted runs get a private /tmp, which would hide a build directory under /tmp: they
# run a copy of the program from the scratch directory.
[ -x "$AGENT" ] || { echo "no agent program at $AGENT" >&2; exit 1; }
cp "$AGENT" "$WORK/agent"
AGENT=$WORK/agent
fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.out "$WORK"/*.err; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done >&2
  exit 1
}

UNIT=$WORK/kestrel3-agent.service
sed "s|@K3_UNIT_PREFIX@|/opt/kestrel3-agent|" "$ROOT/packaging/kestrel3-agent.service.in" >"$UNIT"
setting() { sed -n "s/^$1=//p" "$UNIT" | tail -1; }

echo "== exposure"
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze security --offline=yes "$UNIT" 2>/dev/null | tail -1
fi

# "CAP_DAC_OVERRIDE CAP_SYSLOG" -> "+dac_override,+syslog"
CAPS=$(setting CapabilityBoundingSet | tr ' ' '\n' | sed -n 's/^CAP_//p' | tr 'A-Z' 'a-z' |
  sed 's/^/+/' | paste -sd, -)
UMASK=$(setting UMask)
FAMILIES=$(setting RestrictAddressFamilies)
[ -n "$CAPS" ] && [ -n "$UMASK" ] && [ -n "$FAMILIES" ] || fail "the unit lost a setting this test reads"
[ "$(setting ProtectSystem)" = full ] && [ "$(setting ProtectHome)" = read-only ] ||
  fail "ProtectSystem= or ProtectHome= changed: change the set-up below with it"

# The calls the filter-based options refuse (or, for personality, refuse to change).
TRACED=socket,personality,unshare,setns,clone,clone3,sched_setscheduler,sched_setattr
TRACED=$TRACED,init_module,finit_module,delete_module,clock_settime,clock_adjtime,settimeofday
TRACED=$TRACED,adjtimex,sethostname,setdomainname,chmod,fchmod,fchmodat

# The names of a system-call set of systemd, groups expanded.
expand_set() {
  systemd-analyze syscall-filter "$1" 2>/dev/null | sed -n '2,$p' | sed 's/^ *//' |
    grep -v -e '^#' -e '^$' | while read -r name; do
      case $name in @*) expand_set "$name" ;; *) echo "$name" ;; esac
    done
}
ALLOWED=
for entry in $(setting SystemCallFilter); do
  case $entry in @*) ALLOWED="$ALLOWED $(expand_set "$entry" | paste -sd' ' -)" ;; *) ALLOWED="$ALLOWED $entry" ;; esac
done
[ -n "$ALLOWED" ] || fail "the unit has no SystemCallFilter="
# Every call outside the filter ("?": names this strace does not know are skipped).
OUTSIDE="!$(tr ' ' '\n' <<<"$ALLOWED" | grep -v '^$' | sort -u | sed 's/^/?/' | paste -sd, -)"

# Runs "$@" (from $WORK/run) as the unit would, traced for the calls $TRACED names into
# $WORK/trace.<pid>.
restricted() {
  unshare -m -u /bin/sh -c '
    set -e
    mount --make-rslave /
    for d in /usr /boot /efi /etc /home /root /run/user; do
      [ -d "$d" ] || continue
      mount --bind "$d" "$d"
      mount -o remount,bind,ro "$d"
    done
    mount -t tmpfs tmpfs /tmp
    mount -t tmpfs tmpfs /var/tmp
    umask "$1"; caps=$2; work=$3; shift 3
    cd "$work/run"
    exec setpriv --nnp --inh-caps -all --bounding-set "-all,$caps" \
      strace -f -qq -ff -o "$work/trace" -e trace="$TRACED" "$@"
  ' restricted "$UMASK" "$CAPS" "$WORK" "$@"
}

check_trace() {
  local calls
  calls=$(cat "$WORK"/trace.* 2>/dev/null || true)
  [ -n "$calls" ] || fail "no trace was written"
  local fam used
  used=$(grep -o 'socket(AF_[A-Z0-9]*' <<<"$calls" | sed 's/socket(//' | sort -u | paste -sd' ' -)
  echo "socket families used: $used"
  for fam in $used; do
    [[ " $FAMILIES " == *" $fam "* ]] || fail "socket family $fam is not in RestrictAddressFamilies=$FAMILIES"
  done
  if grep -E '^(unshare|setns)\(|CLONE_NEW' <<<"$calls"; then fail "a namespace was created"; fi
  if grep -E '^personality\(' <<<"$calls" | grep -v '0xffffffff'; then fail "personality changed"; fi
  if grep -E '^sched_set(scheduler|attr)\(.*SCHED_(FIFO|RR)' <<<"$calls"; then fail "real-time scheduling"; fi
  if grep -E '^(f?chmod(at)?)\(.*S_IS[UG]ID' <<<"$calls"; then fail "a setuid/setgid file"; fi
  if grep -E '^(clock_settime|clock_adjtime|settimeofday|adjtimex|(init|finit|delete)_module|set(host|domain)name)\(' <<<"$calls"; then
    fail "a clock, module or host name call"
  fi
  rm -f "$WORK"/trace.*
}

# After a run traced with TRACED=$OUTSIDE: no call at all.
check_outside() {
  local calls
  calls=$(cat "$WORK"/trace.* 2>/dev/null | grep -v -e '^+++' -e '^---' || true)
  [ -z "$calls" ] || fail "calls outside SystemCallFilter=: $(cut -d'(' -f1 <<<"$calls" | sort -u | paste -sd' ' -)"
  rm -f "$WORK"/trace.*
}
FILTERED=$TRACED

mkdir -p "$WORK/run"
HTTP_PORT=$(( (RANDOM % 20000) + 30000 ))
cat >"$WORK/cfg.json" <<CFG
{
  "ip": "127.0.0.41", "zk": "",
  "transfer": {"enabled": true, "interval": 2},
  "interval": {"cpu": 2, "net": 2, "mem": 2, "load": 2, "diskio": 2, "agent": 2},
  "log": {"logdir": "./log", "logprefix": "agent_", "loglevel": "INFO"},
  "http": {"enabled": true, "listen_port": $HTTP_PORT},
  "collector": {"ifaceprefix": ["eth", "en", "lo"],
                "filesys": {"fileSystem": {"whitelist": ["ext4", "xfs", "btrfs"]},
                            "mountDevice": {"whitelist": ["/dev/"]}},
                "diskstats": {"deviceName": {"whitelist": ["sd", "vd", "nvme", "xvd"]}}}
}
CFG

# The host facts gathered by the shell pipelines too (ss, top, ps, du run under the same
# restrictions as their parent).
sed 's/"collector": {/"collector": {"gather": "command", /' "$WORK/cfg.json" >"$WORK/cfg-command.json"

run_once() {
  restricted "$AGENT" -once -c "$1" >"$WORK/once.out" 2>"$WORK/once.err" ||
    fail "agent -once failed under the restrictions"
  grep -q ', 0 failed$' "$WORK/once.err" || fail "a collector failed under the restrictions"
  tail -1 "$WORK/once.err"
}
echo "== agent -once under the unit's restrictions"
for cfg in "$WORK/cfg.json" "$WORK/cfg-command.json"; do
  export TRACED=$FILTERED
  run_once "$cfg"
  check_trace
  export TRACED=$OUTSIDE
  run_once "$cfg"
  check_outside
done

# On a cgroup v1 host the agent joins <cpu mount>/kestrel3_agent when it exists.
CPU_GROUP=
if [ -d /sys/fs/cgroup/cpu ] && [ -f /sys/fs/cgroup/cpu/cpu.shares ]; then
  CPU_GROUP=/sys/fs/cgroup/cpu/kestrel3_agent
  if [ ! -d "$CPU_GROUP" ]; then mkdir "$CPU_GROUP"; MADE_GROUP=$CPU_GROUP; fi
fi

run_agent() {
  rm -rf "$WORK/run/log"
  restricted "$AGENT" -c "$WORK/cfg.json" >"$WORK/agent.out" 2>"$WORK/agent.err" &
  AGENT_PID=$!
  for _ in $(seq 1 120); do
    grep -q 'start agent success' "$WORK/agent.out" && break
    kill -0 "$AGENT_PID" 2>/dev/null || fail "the agent ended early"
    sleep 0.5
  done
  grep -q 'start agent success' "$WORK/agent.out" || fail "no start line within 60 s"
  PID=$(sed -n 's/^add //p' "$WORK/agent.out" | head -1)
  if [ -n "$CPU_GROUP" ]; then
    [ "$(cat "$CPU_GROUP/cpu.shares")" = 110 ] || fail "cpu.shares not set"
    grep -qx "$PID" "$CPU_GROUP/tasks" || fail "the agent is not in $CPU_GROUP"
  fi
  B=http://127.0.0.1:$HTTP_PORT
  for route in /api/version /api/metrics /api/stats /api/config; do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$B$route")" = 200 ] || fail "GET $route"
  done
  [ "$(curl -s -I -o /dev/null -w '%{http_code}' "$B/api/version")" = 200 ] || fail "HEAD /api/version"
  for route in /debug/pprof/heap /debug/pprof/threads "/debug/pprof/profile?seconds=1"; do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$B$route")" = 200 ] || fail "GET $route"
  done
  sleep 5  # two collection passes
  LOGS=$(cat "$WORK"/run/log/agent_*.log)
  # Without a system log (no syslog daemon, as here) the kernel-log collector fails restricted
  # or not.
  FAILED=$(grep -F 'items is nil' <<<"$LOGS" || true)
  [ -e /var/log/messages ] || FAILED=$(grep -v 'func name: KernelLog$' <<<"$FAILED" || true)
  [ -z "$FAILED" ] || fail "a collector failed under the restrictions: $FAILED"
  kill -HUP "$PID"
  for _ in $(seq 1 40); do
    grep -q 'hangup\] reload config,set the loglevel' "$WORK"/run/log/agent_*.log && break
    sleep 0.5
  done
  grep -q 'hangup\] reload config,set the loglevel' "$WORK"/run/log/agent_*.log || fail "no reload on SIGHUP"
  kill -TERM "$PID"
  status=0
  wait "$AGENT_PID" || status=$?
  AGENT_PID=
  [ "$status" = 0 ] || fail "the agent ended with status $status after SIGTERM"
  for f in "$WORK"/run/log/agent_*.log; do
    [ "$(stat -c %a "$f")" = 640 ] || fail "$f has mode $(stat -c %a "$f")"
  done
}
echo "== the agent under the unit's restrictions"
export TRACED=$FILTERED
run_agent
check_trace
export TRACED=$OUTSIDE
run_agent
check_outside
echo "PASS: the agent runs under the unit's restrictions"
