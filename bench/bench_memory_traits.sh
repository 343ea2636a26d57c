#!/usr/bin/env bash
# Peak memory of a run of 4 traits on every record, 10^6 records on 200
# animals (20,000 observations per animal; bench/gen_memory.py with 4
# traits): a diagonal residual matrix, aligned repeats, herd-year fixed,
# animal and permanent environment random. The set-up alone (--setup) and
# the set-up with two AI-REML iterates are measured; the residual matrix
# among an animal's observations is held by its blocks, so both stay within
# 1 GB (a whole matrix among 20,000 observations takes 3.6 GB).
# Usage: bench/bench_memory_traits.sh TAVRIN_EXE [workdir] [records] [animals]
set -u
exe=$(readlink -f "$1")
work=${2:-$(mktemp -d)}
nrec=${3:-1000000}
nanim=${4:-200}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work" && work=$(cd "$work" && pwd)
ds="$work/ds_traits"
[ -f "$ds/data.dat" ] || python3 "$here/gen_memory.py" "$ds" "$nanim" "$nrec" 4711 4
for kind in setup estimation; do
  run="$work/run_traits_$kind"
  rm -rf "$run"; mkdir -p "$run"
  ln -s "$ds/ped.dat" "$ds/data.dat" "$run/"
  cp "$ds/tavrin.par" "$run/"
  opt="--aireml2"; [ "$kind" = setup ] && opt="--setup"
  (cd "$run" && /usr/bin/time -v -o time.txt "$exe" $opt tavrin.par > screen.txt 2>&1)
  status=$(awk -F': ' '/Exit status/ {print $2}' "$run/time.txt")
  peak=$(awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}' "$run/time.txt")
  wall=$(awk -F': ' '/Elapsed/ {print $2}' "$run/time.txt")
  awk -v k="$kind" -v p="$peak" -v s="$status" -v w="$wall" \
    'BEGIN { printf "%s: exit status %s, peak %.0f MB (goal: below 1024), wall %s\n", k, s, p / 1024, w }'
done
