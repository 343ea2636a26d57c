#!/usr/bin/env bash
# Installs the Debian packages tavrin needs (only those missing) and builds it
# in BUILD_DIR (default build/) as BUILD_TYPE (default Release): BUILD_TARGET
# (default all: the executable, the tests and the benches), with JOBS
# compilations side by side (default: one per processor).
# Idempotent: a second run installs nothing and rebuilds only what changed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pkgs=(build-essential cmake libopenblas-openmp-dev liblapacke-dev libmetis-dev
      libsuitesparse-dev libgtest-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "Installing: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
jobs="${JOBS:-$(nproc)}"
build="$here/${BUILD_DIR:-build}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
if [ -n "${BUILD_TARGET:-}" ]; then
  cmake --build "$build" -j "$jobs" --target "$BUILD_TARGET"
else
  cmake --build "$build" -j "$jobs"
fi
