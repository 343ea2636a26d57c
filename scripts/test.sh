#!/usr/bin/env bash
# Sets up (packages and build) and runs the whole test suite, built in build/
# (the example has its own build directory, so the two never rebuild each other),
# then the sanitized runs of scripts/sanitize.sh (built in build-san/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR=build BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$here/scripts/setup.sh"
cd "$here/build"
ctest -j "$(nproc)" --output-on-failure --timeout 600
# the executable under the address and undefined-behaviour sanitizers on a few fixtures
"$here/scripts/sanitize.sh"
