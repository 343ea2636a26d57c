#!/usr/bin/env bash
# Sets up (packages and a Release build in build-release/) and runs the bundled
# example in a scratch directory: the data, pedigree and parameter file are
# written there by scripts/make_example.sh, next to a copy of examples/basic.
# Each line of its file "runs" holds the arguments of one run of tavrin.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR=build-release BUILD_TYPE=Release "$here/scripts/setup.sh"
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
