#!/usr/bin/env bash
# Times the set-up of a standard run on a large generated data set.
# Usage: bench/bench_setup.sh TAVRIN_EXE [workdir] [threads...]
# Generates the data set once (bench/gen_setup.py) in workdir/ds, runs tavrin
# with -v for each thread count in a copy of it (workdir/run_tN), keeps the
# screen with the elapsed seconds of every line in screen.txt and prints the
# " ***Time:" lines, the wall time and
# peak memory from /usr/bin/time -v.  The run stops at the first stage not
# yet built (exit status 1); that is expected.
# bench/stages.py workdir/run_t*/screen.txt tabulates the stage times.
# gen_setup.py takes the number of sires per generation as its fifth
# argument: 20 gives sires with thousands of progeny.
set -u
exe=$(readlink -f "$1")
work=${2:-$(mktemp -d)}
shift 2 || shift $#
threads=("$@"); [ ${#threads[@]} -eq 0 ] && threads=(1 8)
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work" && work=$(cd "$work" && pwd)
[ -f "$work/ds/data.dat" ] || python3 "$here/gen_setup.py" "$work/ds"
for t in "${threads[@]}"; do
  run="$work/run_t$t"
  rm -rf "$run"; mkdir -p "$run"
  ln -s "$work/ds/ped.dat" "$work/ds/data.dat" "$run/"
  cp "$work/ds/tavrin.par" "$run/"
  (cd "$run" && /usr/bin/time -v -o time.txt stdbuf -oL "$exe" -v "--threads$t" 2>&1 |
     python3 -u -c '
import sys, time
t0 = time.time()
for line in sys.stdin:
    sys.stdout.write("%8.2f %s" % (time.time() - t0, line))
' > screen.txt)
  echo "=== threads $t ($run)"
  grep -E "\*\*\*Time" "$run/screen.txt"
  grep -E "Elapsed|Maximum resident|Exit status" "$run/time.txt"
done
