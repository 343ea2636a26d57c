#!/usr/bin/env bash
# Sets up (packages and a Release build in build-release/) and runs the bundled
# example in a scratch copy of examples/basic, so the example directory stays
# clean. Each line of its file "runs" holds the arguments of one run of tavrin.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR=build-release BUILD_TYPE=Release "$here/scripts/setup.sh"
work="$(mktemp -d /tmp/tavrin-example.XXXXXX)"
cp -r "$here/examples/basic/." "$work/"
cd "$work"
echo "Running tavrin in $work"
while read -r -a args; do
  "$here/build-release/src/app/tavrin" "${args[@]}" </dev/null
done < runs
echo "Results are in $work"
