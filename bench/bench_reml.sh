#!/usr/bin/env bash
# A whole REML of 10^6 animals (800,000 with records), with breeding values
# and residuals drawn with known variances down the pedigree
# (bench/gen_setup.py, model "singlebv": animal 30, residual 60; or "twobv":
# two traits), started away from the truth and run to convergence on each
# thread count. Prints each run's wall time, peak memory, AI iterates and
# estimates, then the speed-up of every run over the runs on the fewest
# threads and whether "BestPoint" is byte for byte the same in all runs.
# The model "single" has records without genetic variance: the animal
# variance goes to its bound over many more iterates.
# Goals: one trait in at most 15 s on 8 threads and at least 4 times faster
# than on 1; two traits in at most 60 s.
# Usage: bench/bench_reml.sh TAVRIN_EXE [workdir] [singlebv|twobv|single] [threads...]
set -u
exe=$(readlink -f "$1")
work=${2:-$(mktemp -d)}
model=${3:-singlebv}
shift 3 || shift $#
threads=("$@"); [ ${#threads[@]} -eq 0 ] && threads=(1 8)
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work" && work=$(cd "$work" && pwd)
ds="$work/ds_$model"
[ -f "$ds/data.dat" ] || python3 "$here/gen_setup.py" "$ds" 1000000 800000 4711 400 "$model"
walls=(); runs=()
for t in "${threads[@]}"; do
  run="$work/run_${model}_${#runs[@]}_t$t"; runs+=("$run")
  rm -rf "$run"; mkdir -p "$run"
  ln -s "$ds/ped.dat" "$ds/data.dat" "$run/"
  # Starting values away from the truth: residual (co)variances 4/3 and
  # animal (co)variances 1/2 of those the data were drawn with.
  python3 - "$ds/tavrin.par" "$run/tavrin.par" <<'PY'
import sys
out, scale = [], None
for line in open(sys.argv[1]):
    w = line.split()
    if w[:1] == ["VAR"]:
        scale = {"residual": 4.0 / 3.0, "animal": 0.5}.get(w[1])
        out.append(line)
    elif scale is not None and w and all(c in "0123456789.-" for c in "".join(w)):
        out.append("  " + " ".join(f"{float(x) * scale:.4f}" for x in w) + "\n")
    else:
        out.append(line)
open(sys.argv[2], "w").write("".join(out))
PY
  start=$(date +%s.%N)
  (cd "$run" && /usr/bin/time -v -o time.txt "$exe" "--threads$t" > screen.txt 2>&1)
  end=$(date +%s.%N)
  walls+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')")
  echo "=== $model, threads $t: wall ${walls[-1]} s, load $(cut -d' ' -f1 /proc/loadavg)," \
       "exit status $(awk -F': ' '/Exit status/ {print $2}' "$run/time.txt")," \
       "peak $(awk -F: '/Maximum resident/ {gsub(/ /, "", $2); printf "%.2f", $2 / 1048576}' "$run/time.txt") GB," \
       "$(grep -c "AI iterate" "$run/screen.txt") AI iterates"
  sed 's/^/   BestPoint: /' "$run/BestPoint"
done
# Speed-up of every run over the mean of the runs on the fewest threads.
fewest=$(printf '%s\n' "${threads[@]}" | sort -n | head -1)
base=$(for i in "${!threads[@]}"; do [ "${threads[$i]}" = "$fewest" ] && echo "${walls[$i]}"; done |
       awk '{ s += $1; n++ } END { print s / n }')
for i in "${!threads[@]}"; do
  awk -v a="$base" -v b="${walls[$i]}" -v f="$fewest" -v t="${threads[$i]}" -v r=$((i + 1)) \
    'BEGIN { printf "run %d, %s threads: %.2f s, %.2f times the speed on %s\n", r, t, b, a / b, f }'
done
same=yes
for run in "${runs[@]}"; do
  cmp -s "${runs[0]}/BestPoint" "$run/BestPoint" || same=no
done
echo "BestPoint byte for byte the same on every thread count: $same"
