#!/usr/bin/env bash
# Peak memory of the set-up of 10 million records on 400 animals (25,000
# records each) and on 1.4 million animals, a repeatability model with a
# permanent-environment effect (bench/gen_memory.py); the first should stay
# within twice the second. The runs stop at the first stage not yet built
# (exit status 1); that is expected.
# Usage: bench/bench_memory.sh TAVRIN_EXE [workdir] [records]
set -u
exe=$(readlink -f "$1")
work=${2:-$(mktemp -d)}
nrec=${3:-10000000}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work" && work=$(cd "$work" && pwd)
declare -A peak wall
for n in 400 1400000; do
  ds="$work/ds_$n"
  [ -f "$ds/data.dat" ] || python3 "$here/gen_memory.py" "$ds" "$n" "$nrec"
  run="$work/run_$n"
  rm -rf "$run"; mkdir -p "$run"
  ln -s "$ds/ped.dat" "$ds/data.dat" "$run/"
  cp "$ds/tavrin.par" "$run/"
  (cd "$run" && /usr/bin/time -v -o time.txt "$exe" > screen.txt 2>&1)
  peak[$n]=$(awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}' "$run/time.txt")
  wall[$n]=$(awk -F': ' '/Elapsed/ {print $2}' "$run/time.txt")
  echo "$n animals: peak ${peak[$n]} kB, wall ${wall[$n]} ($(grep -c . "$run/screen.txt") screen lines)"
done
awk -v a="${peak[400]}" -v b="${peak[1400000]}" \
  'BEGIN { printf "peak memory 400 / 1.4 million animals = %.2f (goal: at most 2)\n", a / b }'
