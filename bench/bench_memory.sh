#!/usr/bin/env bash
# Peak memory of an estimating run (set-up and AI-REML iterates) on 10
# million records of 400 animals (25,000 records each) and of 1.4 million
# animals (about 7 each), a repeatability model with a permanent-environment
# effect (bench/gen_memory.py); the first should stay within twice the
# second: the records are the same number. A set-up-only run (--setup) of
# each is measured first.
# Usage: bench/bench_memory.sh TAVRIN_EXE [workdir] [records] [kinds]
# (kinds: "setup estimation" by default, or one of them)
set -u
exe=$(readlink -f "$1")
work=${2:-$(mktemp -d)}
nrec=${3:-10000000}
kinds=${4:-setup estimation}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work" && work=$(cd "$work" && pwd)
declare -A peak wall
for kind in $kinds; do
  for n in 400 1400000; do
    ds="$work/ds_$n"
    [ -f "$ds/data.dat" ] || python3 "$here/gen_memory.py" "$ds" "$n" "$nrec"
    run="$work/run_${kind}_$n"
    rm -rf "$run"; mkdir -p "$run"
    ln -s "$ds/ped.dat" "$ds/data.dat" "$run/"
    cp "$ds/tavrin.par" "$run/"
    opt=""; [ "$kind" = setup ] && opt="--setup"
    (cd "$run" && /usr/bin/time -v -o time.txt "$exe" $opt > screen.txt 2>&1)
    echo "   exit status $(awk -F': ' '/Exit status/ {print $2}' "$run/time.txt"), $(grep -c "AI iterate" "$run/screen.txt") AI iterates"
    peak[$kind$n]=$(awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}' "$run/time.txt")
    wall[$kind$n]=$(awk -F': ' '/Elapsed/ {print $2}' "$run/time.txt")
    echo "$kind, $n animals: peak ${peak[$kind$n]} kB, wall ${wall[$kind$n]}"
  done
  awk -v k="$kind" -v a="${peak[${kind}400]}" -v b="${peak[${kind}1400000]}" \
    'BEGIN { printf "%s: peak memory 400 / 1.4 million animals = %.2f (goal: at most 2)\n", k, a / b }'
done
