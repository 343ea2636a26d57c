#!/usr/bin/env bash
# Peak memory of a run of 4 traits on every record, 10^6 records on 200
# animals (20,000 observations per animal; bench/gen_memory.py with 4
# traits): aligned repeats, herd-year fixed, animal and permanent
# environment random, and a residual matrix diagonal ("diag") or with
# covariances between the traits ("corr"). The set-up alone (--setup) and
# the set-up with two AI-REML iterates are measured; the residual matrix
# among an animal's observations is held by its diagonal or by its blocks
# (one per line of 4 traits), so all stay within 1 GB: set-up peaks of about
# 370 MB for both. Held whole, the matrices among 20,000 observations take
# 3.6 GB each; with covariances the set-up needs the work matrices too
# ("Work matrices among the 20000 records of the largest subject:
# 8000080000 bytes"), beyond 11 GB in all.
# Usage: bench/bench_memory_traits.sh TAVRIN_EXE [workdir] [records] [animals] [forms]
# (forms: "diag corr" by default, or one of them)
set -u
exe=$(readlink -f "$1")
work=${2:-$(mktemp -d)}
nrec=${3:-1000000}
nanim=${4:-200}
forms=${5:-diag corr}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work" && work=$(cd "$work" && pwd)
for form in $forms; do
  ds="$work/ds_traits_$form"
  [ -f "$ds/data.dat" ] || python3 "$here/gen_memory.py" "$ds" "$nanim" "$nrec" 4711 4 "$form"
  for kind in setup estimation; do
    run="$work/run_traits_${form}_$kind"
    rm -rf "$run"; mkdir -p "$run"
    ln -s "$ds/ped.dat" "$ds/data.dat" "$run/"
    cp "$ds/tavrin.par" "$run/"
    opt="--aireml2"; [ "$kind" = setup ] && opt="--setup"
    (cd "$run" && /usr/bin/time -v -o time.txt "$exe" $opt tavrin.par > screen.txt 2>&1)
    status=$(awk -F': ' '/Exit status/ {print $2}' "$run/time.txt")
    peak=$(awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}' "$run/time.txt")
    wall=$(awk -F': ' '/Elapsed/ {print $2}' "$run/time.txt")
    awk -v f="$form" -v k="$kind" -v p="$peak" -v s="$status" -v w="$wall" \
      'BEGIN { printf "%s residual, %s: exit status %s, peak %.0f MB (goal: below 1024), wall %s\n", f, k, s, p / 1024, w }'
  done
done
