#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test the agent.
# Idempotent: when everything is present it only runs dpkg-query and exits.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  nlohmann-json3-dev libfmt-dev libre2-dev libpcre2-dev zlib1g-dev uuid-dev
  libzookeeper-mt-dev zookeeper default-jre-headless
  prometheus-cpp-dev libcpp-httplib-dev libmicrohttpd-dev libsimdjson-dev libgoogle-perftools-dev google-perftools
  clang wrk ccache
  curl procps iproute2 openssl
  strace systemd
  lintian
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
