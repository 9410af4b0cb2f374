# shellcheck shell=bash
# Sourced by the build scripts: when ccache is installed, compiles go through it
# (K3_LAUNCHER_ARGS holds the CMake options to pass), under a cache that survives between runs
# on the same machine, so a fresh clone rebuilds from the cache. Settings already in the
# environment win:
#   CCACHE_DIR      /var/cache/kestrel3-ccache as root,
#                   else ${XDG_CACHE_HOME:-~/.cache}/kestrel3-ccache
#   CCACHE_BASEDIR  the repository root, so clones at different paths share entries
#   CCACHE_MAXSIZE  5G
# Nothing is written to a developer's own ccache configuration, and a developer's cache is used
# when CCACHE_DIR names it; K3_CCACHE=0 turns the launcher off.
# shellcheck disable=SC2034  # read by the scripts that source this file
K3_LAUNCHER_ARGS=()
if [ "${K3_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  k3_repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ -z "${CCACHE_DIR:-}" ]; then
    if [ "$(id -u)" -eq 0 ]; then
      CCACHE_DIR=/var/cache/kestrel3-ccache
    else
      CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/kestrel3-ccache
    fi
  fi
  export CCACHE_DIR
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$k3_repo_root}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
  # The working directory and file times of a fresh clone must not make every entry a miss.
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime,time_macros}
  mkdir -p "$CCACHE_DIR"
  K3_LAUNCHER_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  unset k3_repo_root
fi
