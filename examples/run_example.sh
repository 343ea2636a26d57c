# Sourced by the run.sh of every example: finds the executable, copies the
# example's files into the working directory and runs tavrin there.
#   run.sh [DIR]   DIR: where to run (default: a new scratch directory)
# TAVRIN names the executable; else the one of this checkout
# (build-release/src/app/tavrin, as scripts/example.sh builds it, else
# build/src/app/tavrin); else tavrin on PATH.
set -euo pipefail
example="$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -n "${TAVRIN:-}" ]; then
  TAVRIN="$(command -v "$TAVRIN" || true)"
else
  for t in "$root/build-release/src/app/tavrin" "$root/build/src/app/tavrin" "$(command -v tavrin || true)"; do
    if [ -n "$t" ] && [ -x "$t" ]; then
      TAVRIN="$t"
      break
    fi
  done
fi
if [ -z "${TAVRIN:-}" ] || [ ! -x "$TAVRIN" ]; then
  echo "No tavrin executable: set TAVRIN to it, put it on PATH, or run scripts/example.sh first (it builds one)" >&2
  exit 1
fi
work="${1:-$(mktemp -d "/tmp/tavrin-$(basename "$example").XXXXXX")}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
if [ "$work" != "$example" ]; then
  find "$example" -maxdepth 1 -type f ! -name run.sh ! -name README.md -exec cp {} "$work/" \;
fi
cd "$work"
echo "Running in $work"

# Runs tavrin with the arguments given; a run that fails ends the example.
tvn() {
  echo "+ tavrin $*"
  "$TAVRIN" "$@" </dev/null >>run.out 2>&1 || {
    local s=$?
    echo "tavrin $* stopped with status $s; its messages are in $work/run.out and TAVRIN.log" >&2
    exit "$s"
  }
}
