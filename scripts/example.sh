#!/usr/bin/env bash
# Sets up (packages and build) and runs the bundled example analysis in a
# scratch copy of examples/basic, so the example directory stays clean.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
work="$(mktemp -d /tmp/tavrin-example.XXXXXX)"
cp -r "$here/examples/basic/." "$work/"
cd "$work"
echo "Running tavrin in $work"
"$here/build/src/app/tavrin" "$@" $(cat args 2>/dev/null)
echo "Results are in $work"
