#!/usr/bin/env bash
# Sets up (packages and a Release build of the executable alone in
# build-release/) and runs the bundled example in a scratch directory: the
# data, pedigree and parameter file are written there by
# scripts/make_example.sh, next to a copy of examples/basic. Each line of its
# file "runs" holds the arguments of one run of tavrin. JOBS sets the number
# of compilations side by side (default: one per processor).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
# compile time of the executable, in processor-seconds (one compilation at a
# time, unloaded), and the part that runs alone (linking)
cpu_seconds=1070
serial_seconds=30
if [ -x "$here/build-release/src/app/tavrin" ]; then
  echo "Building tavrin in build-release/ (only what changed since the last build)"
else
  minutes=$(( (cpu_seconds / jobs + serial_seconds + 59) / 60 ))
  echo "Building tavrin in build-release/: about $minutes min with $jobs compilations side by side" \
       "on an unloaded machine (longer while other work runs); the tests are not built"
fi
start=$SECONDS
BUILD_DIR=build-release BUILD_TYPE=Release BUILD_TARGET=tavrin JOBS="$jobs" "$here/scripts/setup.sh"
echo "Build took $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s"
work="$(mktemp -d /tmp/tavrin-example.XXXXXX)"
cp -r "$here/examples/basic/." "$work/"
"$here/scripts/make_example.sh" "$work"
cd "$work"
echo "Running tavrin in $work"
while read -r -a args; do
  "$here/build-release/src/app/tavrin" "${args[@]}" </dev/null
done < runs
echo "Results are in $work:"
echo "  SumEstimates.out  the estimates, their sampling errors and log L"
echo "  TrueCovariances   the matrices the data were drawn from"
echo "  Iterates          one line per iterate of the maximisation"
echo "Guides to the other kinds of run: examples/README.md"
