#!/usr/bin/env bash
# Installs what the fleet run needs beyond scripts/install-deps.sh: matplotlib from Debian's
# archive for the report's plots. The scripts use Debian's own /usr/bin/python3 (a Python
# installed elsewhere does not see Debian's packages).
set -euo pipefail
if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  echo "fleet setup: python3-matplotlib present"
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends python3-matplotlib
