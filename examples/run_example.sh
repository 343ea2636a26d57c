# Sourced by the run.sh of every example: finds the executable, copies the
# example's files into the working directory and runs tavrin there.
#   run.sh [DIR]   DIR: where to run (default: a new scratch directory)
# TAVRIN names the executable (default: build-release/src/app/tavrin, as
# scripts/example.sh builds it, else build/src/app/tavrin).
set -euo pipefail
example="$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)"
root="$(cd "$example/../.." && pwd)"
if [ -z "${TAVRIN:-}" ]; then
  TAVRIN="$root/build-release/src/app/tavrin"
  [ -x "$TAVRIN" ] || TAVRIN="$root/build/src/app/tavrin"
fi
if [ ! -x "$TAVRIN" ]; then
  echo "No tavrin executable: run scripts/example.sh first (it builds one), or set TAVRIN" >&2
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
