#!/usr/bin/env bash
# Times the small analyses of bench/gen_small.py whole, a new build beside a
# reference build in the same minutes.
# Usage: bench/bench_small.sh NEW_EXE REF_EXE [workdir] [runs] [case] [threads]
#   case: insteval (default) or animal; threads: 2 by default.
# Generates the case once (fixed seed) in workdir/<case>, then runs both
# builds alternately, each run in a fresh directory with the inputs linked,
# and prints the wall seconds of every run, the best of each, the ratio of
# the bests (new / reference) and, for "insteval", the best of each against
# lme4's fit, timed after the runs on as many BLAS threads, of the same
# records, and the new build's best on lme4's own InstEval (exported from R)
# against lme4's fit of it, with both programs' variance estimates (where R
# has lme4: Debian's r-cran-lme4; otherwise against 6.7 s, the figure
# measured beside the reference build). The result files of the last runs
# are compared byte for byte. With "--times" in TVN_ARGS each run's screen in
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
# run_once EXE RECORDS RUN: EXE run in the fresh directory RUN on the
# records of directory RECORDS with the case's parameter file; prints its
# wall seconds
run_once() {
  rm -rf "$3"; mkdir -p "$3"
  for f in data.dat ped.dat; do [ -f "$2/$f" ] && ln -s "$2/$f" "$3/"; done
  cp "$ds/tavrin.par" "$3/"
  (cd "$3" && /usr/bin/time -f "%e" -o time.txt "$1" "--threads$threads" ${TVN_ARGS:-} > screen.txt 2>&1)
  cat "$3/time.txt"
}
declare -A times
for i in $(seq "$runs"); do
  for v in ref new; do
    exe=$ref; [ $v = new ] && exe=$new
    times[$v]="${times[$v]:-} $(run_once "$exe" "$ds" "$work/$case.$v")"
  done
done
best() { tr ' ' '\n' <<< "$1" | grep . | sort -n | head -1; }
bref=$(best "${times[ref]}"); bnew=$(best "${times[new]}")
echo "case $case, $threads threads, $runs runs each, load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "reference:${times[ref]}   best $bref s"
echo "new:      ${times[new]}   best $bnew s"
python3 -c "print('best new / reference = %.3f' % ($bnew / $bref))"
if [ "$case" = insteval ]; then
  if Rscript -e 'suppressMessages(library(lme4))' > /dev/null 2>&1; then
    # lme4's own InstEval as a data file of this case's layout, run by the
    # new build as often as the generated records
    lds="$work/insteval_lme4"
    mkdir -p "$lds"
    [ -f "$lds/data.dat" ] || Rscript -e 'suppressMessages(library(lme4)); data(InstEval); x <- InstEval
      write.table(data.frame(x$y, seq_len(nrow(x)), as.integer(x$s), as.integer(x$d), as.integer(x$dept),
                  as.integer(x$service), as.integer(x$studage), as.integer(x$lectage)),
                  commandArgs(TRUE)[1], row.names = FALSE, col.names = FALSE)' "$lds/data.dat"
    ltimes=""
    for i in $(seq "$runs"); do ltimes="$ltimes $(run_once "$new" "$lds" "$work/insteval_lme4.new")"; done
    blme=$(best "$ltimes")
    echo "new on lme4's InstEval:$ltimes   best $blme s"
    # lme4's fits, timed alone (the reading of the records left out), on as
    # many BLAS threads
    fits=$(OPENBLAS_NUM_THREADS=$threads OMP_NUM_THREADS=$threads Rscript - "$ds/data.dat" <<'RS' 2>&1
suppressMessages(library(lme4))
d <- read.table(commandArgs(TRUE)[1], col.names = c("y", "rec", "s", "d", "dept", "service", "studage", "lectage"))
for (v in c("s", "d", "dept", "service", "studage", "lectage")) d[[v]] <- factor(d[[v]])
data(InstEval)
for (what in c("generated", "InstEval")) {
  x <- if (what == "InstEval") InstEval else d
  t0 <- proc.time()[["elapsed"]]
  fm <- lmer(y ~ service + studage + lectage + (1 | s) + (1 | d) + (1 | dept), data = x)
  vc <- as.data.frame(VarCorr(fm))
  cat(what, sprintf("%.2f", proc.time()[["elapsed"]] - t0), sprintf("%.6g", vc$vcov[c(4, 1, 2, 3)]), "\n")
}
RS
)
    grep -q "^InstEval " <<< "$fits" || echo "lme4 failed: $fits"
    covs() { awk '$2 == "COVS" && $3 != "T" { printf " %s", $6 }' "$1/SumEstimates.out"; }
    read -r _ fgen vgen <<< "$(grep "^generated " <<< "$fits")"
    read -r _ fins vins <<< "$(grep "^InstEval " <<< "$fits")"
    python3 -c "print('lme4 on the generated records: fit %.2f s; reference %.1f times faster, new %.1f times' % ($fgen, $fgen / $bref, $fgen / $bnew))"
    python3 -c "print('lme4 on its InstEval: fit %.2f s; new on the same records %.1f times faster' % ($fins, $fins / $blme))"
    echo "variances (residual, s, d, dept), generated records: lme4 $vgen; new$(covs "$work/$case.new")"
    echo "variances (residual, s, d, dept), lme4's InstEval:   lme4 $vins; new$(covs "$work/insteval_lme4.new")"
  else
    python3 -c "print('lme4 6.7 s / best: reference %.1f times, new %.1f times' % (6.7 / $bref, 6.7 / $bnew))"
  fi
fi
for f in BestPoint FixSolutions.out Residuals.dat SumEstimates.out "$work/$case.ref"/RnSoln_*.dat; do
  f=$(basename "$f")
  if cmp -s "$work/$case.ref/$f" "$work/$case.new/$f"; then echo "same $f"; else echo "DIFFER $f"; fi
done
