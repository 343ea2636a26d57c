#!/usr/bin/env bash
# Times the small analyses of bench/gen_small.py whole, a new build beside a
# reference build in the same minutes.
# Usage: bench/bench_small.sh NEW_EXE REF_EXE [workdir] [runs] [case] [threads]
#   case: insteval (default) or animal; threads: 2 by default.
# Generates the case once (fixed seed) in workdir/<case>, then runs both
# builds alternately, each run in a fresh directory with the inputs linked,
# and prints the wall seconds of every run, the best of each, the ratio of
# the bests (new / reference) and, for "insteval", the best of each against
# lme4's fit of InstEval (6.7 s, the figure measured beside the reference
# build: lme4 is not run here). The result files of the last runs are
# compared byte for byte. With "--times" in TVN_ARGS each run's screen in
# workdir/<case>.new/screen.txt holds its split by stage and pass.
set -u
new=$(readlink -f "$1")
ref=$(readlink -f "$2")
work=${3:-$(mktemp -d)}
runs=${4:-5}
case=${5:-insteval}
threads=${6:-2}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work" && work=$(cd "$work" && pwd)
ds="$work/$case"
[ -f "$ds/data.dat" ] || python3 "$here/gen_small.py" "$ds" "$case"
declare -A times
for i in $(seq "$runs"); do
  for v in ref new; do
    exe=$ref; [ $v = new ] && exe=$new
    run="$work/$case.$v"
    rm -rf "$run"; mkdir -p "$run"
    for f in data.dat ped.dat; do [ -f "$ds/$f" ] && ln -s "$ds/$f" "$run/"; done
    cp "$ds/tavrin.par" "$run/"
    (cd "$run" && /usr/bin/time -f "%e" -o time.txt "$exe" "--threads$threads" ${TVN_ARGS:-} > screen.txt 2>&1)
    times[$v]="${times[$v]:-} $(cat "$run/time.txt")"
  done
done
best() { tr ' ' '\n' <<< "$1" | grep . | sort -n | head -1; }
bref=$(best "${times[ref]}"); bnew=$(best "${times[new]}")
echo "case $case, $threads threads, $runs runs each, load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "reference:${times[ref]}   best $bref s"
echo "new:      ${times[new]}   best $bnew s"
python3 -c "print('best new / reference = %.3f' % ($bnew / $bref))"
if [ "$case" = insteval ]; then
  python3 -c "print('lme4 6.7 s / best: reference %.1f times, new %.1f times' % (6.7 / $bref, 6.7 / $bnew))"
fi
for f in BestPoint FixSolutions.out Residuals.dat SumEstimates.out "$work/$case.ref"/RnSoln_*.dat; do
  f=$(basename "$f")
  if cmp -s "$work/$case.ref/$f" "$work/$case.new/$f"; then echo "same $f"; else echo "DIFFER $f"; fi
done
