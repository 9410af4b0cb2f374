#!/usr/bin/env bash
# Builds the Debian package in BUILD_DIR and checks it end to end:
#   1. cpack builds kestrel3-agent_<version>_<arch>.deb; its contents, control fields, conffile,
#      unit, manual page, copyright file and changelog are checked, and lintian reports no error
#      but the two the /opt layout takes on purpose (README, "Install from the package");
#   2. as root: `apt-get install -y ./<deb>` (the maintainer scripts must pass without a running
#      systemd). Not root: nothing is installed; the package is unpacked with dpkg-deb into a
#      scratch root and the `cmake --install` layout is checked there instead;
#   3. the installed program names <prefix>/etc/cfg.json as its default configuration;
#   4. a local back end starts on 127.0.0.1 (a private ZooKeeper on a free port and the sink
#      registered in it as transfer and heartbeat service), the installed agent runs in the
#      foreground against it until the sink has recorded samples from it, then stops on SIGTERM
#      with status 0 (run without NOTIFY_SOCKET, as by hand);
#   5. where systemd runs (and as root), the installed unit (Type=notify) starts against the
#      same back end and stops cleanly;
#   6. the package is removed again (`apt-get remove --purge -y`).
# Everything runs in a scratch directory that is deleted at the end, also after a failure; a
# package left installed by an interrupted run is replaced and removed by the next run.
#
#   bash scripts/package-test.sh BUILD_DIR        (BUILD_DIR configured with the project)
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$1" && pwd)
PKG=kestrel3-agent
PREFIX=$(sed -n 's/^K3_PACKAGE_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
PREFIX=${PREFIX:-/opt/kestrel3-agent}
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
IP=127.0.0.31  # the endpoint the test agent stamps on its samples
WAIT_SAMPLES=${WAIT_SAMPLES:-60}  # seconds allowed for the first samples to arrive

WORK=$(mktemp -d /tmp/k3-package-test.XXXXXX)
pids=()
installed=0
cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$installed" = 1 ]; then
    echo "== removing $PKG"
    DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq "$PKG" >/dev/null || rc=1
  fi
  if [ $rc -ne 0 ] && [ -d "$WORK" ]; then
    for f in "$WORK"/*.out "$WORK"/run/log/*.log; do
      [ -f "$f" ] && { echo "---- $f"; tail -n 30 "$f"; }
    done
  fi
  rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "package-test: FAIL: $*" >&2
  exit 1
}
# A free TCP port on 127.0.0.1 at or above $1 (nothing answers a connection to it).
free_port() {
  local p
  for p in $(seq "$1" $(($1 + 200))); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  fail "no free port from $1"
}

echo "== building the package in $BUILD"
cmake --build "$BUILD" -j "${JOBS:-2}" --target agent sink
rm -rf "$BUILD/package"
(cd "$BUILD" && cpack -G DEB -B "$BUILD/package" >"$WORK/cpack.out") || {
  cat "$WORK/cpack.out"
  fail "cpack"
}
DEB=$(ls "$BUILD"/package/${PKG}_*.deb)
echo "$DEB"

echo "== checking the package"
dpkg-deb -c "$DEB" | awk '{print $NF}' >"$WORK/contents"
DOC=./usr/share/doc/$PKG
MAN=./usr/share/man/man8/$PKG.8.gz
for f in ".$PREFIX/bin/agent" ".$PREFIX/etc/cfg.json" "./lib/systemd/system/$PKG.service" \
  "$MAN" "$DOC/copyright" "$DOC/changelog.gz"; do
  grep -qx "$f" "$WORK/contents" || fail "$f missing from the package"
done
[ "$(dpkg-deb -f "$DEB" Package)" = "$PKG" ] || fail "package name"
[ "$(dpkg-deb -f "$DEB" Version)" = "$VERSION" ] || fail "version is not $VERSION"
# Computed shared-library dependencies (the C library at least) next to the fixed ones.
dpkg-deb -f "$DEB" Depends | grep -q 'libc6' || fail "no computed dependencies"
mkdir -p "$WORK/ctrl" "$WORK/pkgroot"
dpkg-deb -e "$DEB" "$WORK/ctrl"
grep -qx "$PREFIX/etc/cfg.json" "$WORK/ctrl/conffiles" || fail "cfg.json is no conffile"
dpkg-deb -x "$DEB" "$WORK/pkgroot"
grep -qx "ExecStart=$PREFIX/bin/agent" "$WORK/pkgroot/lib/systemd/system/$PKG.service" ||
  fail "unit does not start $PREFIX/bin/agent"
grep -qx "Type=notify" "$WORK/pkgroot/lib/systemd/system/$PKG.service" ||
  fail "unit does not wait for the agent's READY=1"
# The manual page names the operator modes; the changelog's newest entry is this version; the
# copyright file is machine-readable.
zcat "$WORK/pkgroot/$MAN" >"$WORK/man.8" || fail "the manual page is no gzip file"
for flag in '\\-once' '\\-check' '\\-status' '\\-json'; do
  grep -q "^\.B $flag" "$WORK/man.8" || fail "the manual page does not describe $flag"
done
zcat "$WORK/pkgroot/$DOC/changelog.gz" >"$WORK/changelog" || fail "the changelog is no gzip file"
head -n 1 "$WORK/changelog" | grep -q "^$PKG ($VERSION)" ||
  fail "the changelog does not start with $VERSION"
head -n 1 "$WORK/pkgroot/$DOC/copyright" | grep -q '^Format: .*copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"
if command -v lintian >/dev/null 2>&1; then
  # Accepted: the vendor layout under /opt (program and configuration side by side, the
  # configuration a conffile there). Any other error fails.
  lintian --tag-display-limit 0 "$DEB" >"$WORK/lintian.out" 2>&1 || true
  if grep '^E: ' "$WORK/lintian.out" |
    grep -v -e ' dir-or-file-in-opt ' -e " non-etc-file-marked-as-conffile ${PREFIX#/}/etc/cfg.json " \
      >"$WORK/lintian-errors.out"; then
    cat "$WORK/lintian-errors.out"
    fail "lintian reports errors"
  fi
  echo "lintian: $(grep -c '^E: ' "$WORK/lintian.out") accepted errors, $(grep -c '^W: ' "$WORK/lintian.out") warnings"
else
  echo "lintian not installed: package not linted"
fi
cmp -s "$ROOT/etc/cfg.example.json" "$WORK/pkgroot$PREFIX/etc/cfg.json" ||
  fail "cfg.json is not the example configuration"
# The configuration holds the agent token: owner only, in the package and once installed.
dpkg-deb -c "$DEB" | awk -v f=".$PREFIX/etc/cfg.json" '$NF == f {print $1}' | grep -qx -- '-rw-------' ||
  fail "cfg.json is not packaged with mode 0600"

if [ "$(id -u)" -eq 0 ]; then
  echo "== installing $DEB"
  installed=1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall "$DEB" >"$WORK/apt.out" 2>&1 ||
    { cat "$WORK/apt.out"; fail "apt-get install"; }
  dpkg-query -W -f='${Status}' "$PKG" | grep -q 'install ok installed' || fail "not installed"
  INSTROOT=""
else
  echo "== not root: not installing; checking the cmake --install layout and running the"
  echo "   program unpacked from the package instead"
  DESTDIR="$WORK/inst" cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
  for f in "$PREFIX/bin/agent" "$PREFIX/etc/cfg.json" "/lib/systemd/system/$PKG.service"; do
    [ -f "$WORK/inst$f" ] || fail "cmake --install did not lay out $f"
  done
  INSTROOT="$WORK/pkgroot"
fi
AGENT="$INSTROOT$PREFIX/bin/agent"
[ -x "$AGENT" ] || fail "$AGENT is not installed"
if [ -z "$INSTROOT" ]; then
  [ "$(stat -c %a "$PREFIX/etc/cfg.json")" = 600 ] || fail "installed cfg.json is not mode 0600"
fi
if [ -z "$INSTROOT" ] && command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify "/lib/systemd/system/$PKG.service" || fail "unit does not verify"
fi

echo "== default configuration path"
"$AGENT" -h >"$WORK/help.out" 2>&1 || true
grep -q "$INSTROOT$PREFIX/etc/cfg.json" "$WORK/help.out" ||
  { cat "$WORK/help.out"; fail "default configuration is not $INSTROOT$PREFIX/etc/cfg.json"; }

echo "== the operator modes of the installed program"
"$AGENT" -check -c "$INSTROOT$PREFIX/etc/cfg.json" >"$WORK/check.out" 2>&1 ||
  { cat "$WORK/check.out"; fail "-check refuses the shipped configuration"; }
"$AGENT" -once -c "$INSTROOT$PREFIX/etc/cfg.json" >"$WORK/once.out" 2>&1 ||
  { cat "$WORK/once.out"; fail "-once did not collect on this host"; }
grep -q '^sys\.host\.memory\.used ' "$WORK/once.out" || fail "-once printed no memory sample"

echo "== starting ZooKeeper and the sink"
ZK_PORT=$(free_port 22181)
mkdir -p "$WORK/run"
# shellcheck source=scripts/local-backend.sh
source "$ROOT/scripts/local-backend.sh"
start_zookeeper "$WORK" "$ZK_PORT" || fail "ZooKeeper did not start"
start_sink "$BUILD/tools/sink/sink" "$ZK_PORT" "$WORK/sink.out" --record "$WORK/records.jsonl" ||
  true
CONTROL=$(sed -n 's/.*control 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/sink.out")
[ -n "$CONTROL" ] || fail "the sink did not start"
sleep 1  # the sink registers its instance nodes

echo "== running the packaged agent"
HTTP_PORT=$(free_port 21988)
# Short periods so that samples arrive within seconds; relative directories land in the working
# directory, as under the service's WorkingDirectory.
cat >"$WORK/cfg.json" <<CFG
{
  "ip": "$IP",
  "zk": "127.0.0.1:$ZK_PORT",
  "heartbeat": {"ns": "/kestrel3/heartbeat", "enabled": true, "timeout": 5, "alive_interval": 5},
  "transfer": {"ns": "/kestrel3/transfer", "enabled": true, "interval": 2, "timeout": 5},
  "interval": {"cpu": 2, "net": 2, "mem": 2, "load": 2, "diskio": 2, "agent": 2},
  "log": {"logdir": "./log", "logprefix": "agent_", "logsuffix": ".log", "logsize": 50,
          "logtotalsize": 500, "loglevel": "INFO", "logretention": 604800},
  "http": {"enabled": true, "listen_port": $HTTP_PORT},
  "package": {"size": 10, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 60, "retentiontime": 86400,
             "datadir": "./var/resend", "datadirgray": "./var/resend_gray"}
}
CFG
# Started as by hand: no service manager to tell (no NOTIFY_SOCKET).
(cd "$WORK/run" && exec env -u NOTIFY_SOCKET "$AGENT" -c "$WORK/cfg.json") >"$WORK/agent.out" 2>&1 &
AGENT_PID=$!
pids+=($AGENT_PID)
delivered() { grep -q "\"endpoint\":\"$IP\"" "$WORK/records.jsonl" 2>/dev/null; }
for _ in $(seq 1 $((WAIT_SAMPLES * 2))); do
  delivered && break
  kill -0 "$AGENT_PID" 2>/dev/null || fail "the agent ended early"
  sleep 0.5
done
delivered || fail "no samples from the agent within ${WAIT_SAMPLES}s"
grep -q '"metric":"sys\.host\.' "$WORK/records.jsonl" || fail "no host metrics delivered"
echo "sink: $(grep -c "\"endpoint\":\"$IP\"" "$WORK/records.jsonl") samples from $IP;" \
  "stats $(curl -s "http://127.0.0.1:$CONTROL/stats" || true)"
grep -q "start agent success" "$WORK/agent.out" || fail "no start line"

echo "== stopping the agent"
kill -TERM "$AGENT_PID"
status=0
wait "$AGENT_PID" || status=$?
[ "$status" -eq 0 ] || fail "the agent ended with status $status after SIGTERM"
ls "$WORK"/run/log/agent_*.log >/dev/null 2>&1 || fail "no log file in the working directory"
# What the agent writes is for its user and group only (the store and the record exist only
# when something was stored or a kernel-log file was followed).
mode_is() { [ "$(stat -c %a "$1")" = "$2" ] || fail "$1 has mode $(stat -c %a "$1"), not $2"; }
for f in "$WORK"/run/log/agent_*.log "$WORK/run/log/fatal.log"; do mode_is "$f" 640; done
[ ! -e "$WORK/run/log/kernel.record" ] || mode_is "$WORK/run/log/kernel.record" 640
for d in "$WORK/run/var/resend" "$WORK/run/var/resend_gray"; do
  [ ! -d "$d" ] || mode_is "$d" 750
done

# Where systemd runs, the installed unit starts (systemctl returns once the agent has said
# READY=1) and stops cleanly. A drop-in points it at this run's back end; the configuration
# lives under /run because the unit's private /tmp hides $WORK.
if [ "$installed" = 1 ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
  echo "== starting the unit under systemd"
  UNIT_CFG=/run/$PKG-package-test.json
  DROPIN=/run/systemd/system/$PKG.service.d
  unit_cleanup() { systemctl stop "$PKG" 2>/dev/null || true; rm -rf "$DROPIN" "$UNIT_CFG"; systemctl daemon-reload || true; }
  trap 'rc=$?; unit_cleanup; (exit $rc); cleanup' EXIT
  UNIT_PORT=$(free_port $((HTTP_PORT + 1)))
  sed "s/\"listen_port\": $HTTP_PORT/\"listen_port\": $UNIT_PORT/" "$WORK/cfg.json" >"$UNIT_CFG"
  mkdir -p "$DROPIN"
  printf '[Service]\nExecStart=\nExecStart=%s -c %s\n' "$PREFIX/bin/agent" "$UNIT_CFG" >"$DROPIN/test.conf"
  systemctl daemon-reload
  timeout 150 systemctl start "$PKG" || { journalctl -u "$PKG" --no-pager | tail -n 30; fail "the unit did not start"; }
  [ "$(systemctl is-active "$PKG")" = active ] || fail "the unit is not active after its start"
  systemctl stop "$PKG"
  [ "$(systemctl show -p Result --value "$PKG")" = success ] || fail "the unit did not stop cleanly"
  unit_cleanup
  trap cleanup EXIT
fi

if [ "$installed" = 1 ]; then
  echo "== removing $PKG"
  DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq "$PKG" >/dev/null
  installed=0
  [ ! -e "$PREFIX/bin/agent" ] || fail "$PREFIX/bin/agent left behind"
  [ ! -e "/lib/systemd/system/$PKG.service" ] || fail "unit left behind"
fi
echo "package-test: OK"
