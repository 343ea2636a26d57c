#!/usr/bin/env bash
# Single-step at scale: a generated population (bench_ss gen, fixed seed),
# the H-inverse with APY (core from the pedigree file) in the binary form
# ("HINV APY": A22 inverted in full), in the binary form with Delta in APY
# parts ("HINV APY3", A22 by Colleau's method in its APY parts, the counts
# as bytes: no n x n array of the genotyped animals) and as the add-on file
# of the G-inverse's parts ("HINV APY3", "HINV A22 INDIREC": no dense block
# of the genotyped animals), then single-step BLUP by "--s1step" (the binary
# H-inverse; from the one in APY parts, the genotyped block held in those
# parts) and "--s2step" (iteration on data, the G-inverse's parts and
# A22^-1 by sparse solves), and with "blup" the direct solve of "--blup"
# with each binary H-inverse as the dense check. Each stage in a process of
# its own under /usr/bin/time -v: wall time, peak resident set, the
# H-inverse runs' stages from their "sys-time" lines; then the reference
# kernels of bench_ss (copy bandwidth, dsyrk of the core block, dpotrf +
# dpotri of the core) and the breeding values of the runs against each
# other (largest difference over the SD of the reference's, correlation).
#
#   [REF=refbuild] bench/bench_ss.sh BUILD WORKDIR NANIM NGENO NSNP NCORE [THREADS] [blup|-] [skip-s1] [skip-hb] [skip-hp]
#
# skip-s1 leaves out "--s1step"; skip-hb the binary H-inverse too (A22 in
# full, NGENO^2 doubles) and with it "--s1step", "--blup" and REF: the add-on
# form and "--s2step" alone, as at 10^5 genotyped animals; skip-hp the
# binary H-inverse with Delta in APY parts (NCORE x NGENO doubles for G and
# for A22, NGENO x NSNP bytes of counts). A population generated before in
# WORKDIR with the same arguments is used again.
#
# With REF (a build of the reference, e.g. main), its executable runs the
# binary H-inverse and "--s1step" too, and their files are compared byte
# for byte with those of BUILD (date and time lines left out).
# BUILD holds src/app/tavrin and bench/bench_ss (target "bench"); the files
# go to WORKDIR (large: put it under /tmp and remove it afterwards).
set -uo pipefail
build=$(cd "$1" && pwd); work=$2; nanim=$3; ngeno=$4; nsnp=$5; ncore=$6; threads=${7:-8}; dense=${8:-}; skip=" ${*:9} "
skips() { [[ "$skip" == *" $1 "* ]]; }  # the skip word $1 was given
no_s1() { skips skip-s1 || skips skip-hb; }
tvn=$build/src/app/tavrin
mkdir -p "$work"; work=$(cd "$work" && pwd)
echo "load: $(uptime)"
genargs="$nanim $ngeno $nsnp $ncore"
if [ "$(cat "$work/gen.args" 2>/dev/null)" = "$genargs" ] && [ -e "$work/hinv_parts.par" ]; then
  echo "population of $genargs in $work generated before: used again"
else
  rm -f "$work/gen.args"
  t0=$(date +%s)
  "$build/bench/bench_ss" gen "$work" "$nanim" "$ngeno" "$nsnp" "$ncore" && echo "$genargs" > "$work/gen.args"
  echo "generator: $(( $(date +%s) - t0 )) s"
fi
stage() {  # name dir parfile option
  local name=$1 d=$work/$2 par=$3; shift 3
  mkdir -p "$d"; ln -sf "$work/$par" "$d/tavrin.par"
  ( cd "$d" && /usr/bin/time -v "$tvn" --threads"$threads" "$@" > run.out 2> time.out ) || echo "$name: exit status $?"
  local wall rss
  wall=$(awk -F': ' '/Elapsed/ {print $2}' "$d/time.out")
  rss=$(awk -F': ' '/Maximum resident/ {printf "%.2f", $2 / 1048576}' "$d/time.out")
  printf '%-30s wall %10s  peak RSS %6s GB\n' "$name" "$wall" "$rss"
  # the stages of the H-inverse run: the wall seconds of its "sys-time" lines
  awk '/^ *(Begin|End).*sys-time/ {t = $NF; printf "    %-44s %8.1f s (%.1f)\n", substr($0, 1, 44), t - last, t; last = t}' "$d/run.out"
  grep -h "iterates, relative residual\|APY parts\|omega A22" "$d/run.out" | sed 's/^/    /'
}
link() { local d=$work/$1; shift; mkdir -p "$d"; for f in "$@"; do ln -sf "$f" "$d/"; done; }
link hb "$work/ped.dat" "$work/MarkerCounts.BIN"
link hd "$work/ped.dat" "$work/MarkerCounts.BIN"
link hp "$work/ped.dat" "$work/MarkerCounts.BIN"
skips skip-hb || stage "H-inverse (binary, APY)" hb hinv_bin.par --hinv
skips skip-hp || stage "H-inverse (binary, APY parts)" hp hinv_parts.par --hinv
stage "H-inverse (add-on, G parts)" hd hinv_del.par --hinv
link s1 "$work/data.dat" "$work/hb/animal.BIN" "$work/hb/animal.codes"
link s2 "$work/data.dat" "$work/ped.dat" "$work/hd/Hinverse-Delta.BIN"
no_s1 || stage "--s1step" s1 s1step.par --s1step
# the genotyped block in APY parts (at least 2^26 elements of it)
link s1p "$work/data.dat" "$work/hp/animal.BIN" "$work/hp/animal.codes"
skips skip-s1 || skips skip-hp || stage "--s1step (APY parts)" s1p s1step.par --s1step
# its set-up (the seconds to the first iterate) beside a plain read of the
# H-inverse file it reads
if ! skips skip-s1 && ! skips skip-hp; then
  t0=$(date +%s.%N); cat "$work/hp/animal.BIN" > /dev/null; t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" '/start PCG iterations/ {s = $NF} END {
    printf "    set-up to the first iterate %s s; a plain read of the H-inverse file %.1f s: %.2f times\n", s, b - a, s / (b - a) }' \
    "$work/s1p/run.out"
fi
stage "--s2step" s2 s2step.par --s2step
if [ "$dense" = blup ] && ! skips skip-hb; then
  link bl "$work/data.dat" "$work/hb/animal.BIN" "$work/hb/animal.codes"
  stage "--blup (direct solve)" bl blup.par --blup
fi
if [ "$dense" = blup ] && ! skips skip-hp; then
  link blp "$work/data.dat" "$work/hp/animal.BIN" "$work/hp/animal.codes"
  stage "--blup (direct solve, APY parts)" blp blup.par --blup
fi
# the reference executable (REF=build of main) on the paths it has: the
# binary H-inverse and --s1step give the same files byte for byte
if [ -n "${REF:-}" ] && ! skips skip-hb; then
  tvn=$REF/src/app/tavrin
  link hb_ref "$work/ped.dat" "$work/MarkerCounts.BIN"
  stage "reference: H-inverse (binary)" hb_ref hinv_bin.par --hinv
  link s1_ref "$work/data.dat" "$work/hb_ref/animal.BIN" "$work/hb_ref/animal.codes"
  no_s1 || stage "reference: --s1step" s1_ref s1step.par --s1step
  same() { cmp -s <(grep -av "$3" "$work/$1") <(grep -av "$3" "$work/$2") && echo "  same: $1 $2" || echo "  DIFFERENT: $1 $2"; }
  same hb/animal.BIN hb_ref/animal.BIN '^$'
  same hb/animal.codes hb_ref/animal.codes '^$'
  if ! no_s1; then
    same s1/RnSoln_animal.dat s1_ref/RnSoln_animal.dat '^$'
    same s1/FixSolutions.out s1_ref/FixSolutions.out 'Version\|[0-9][0-9]:[0-9][0-9]\|/20[0-9][0-9]\|secs'
  fi
  tvn=$build/src/app/tavrin
fi
python3 - "$work" <<'PY'
import math, os, sys
w = sys.argv[1]
def read(d):
    p = os.path.join(w, d, "RnSoln_animal.dat")
    if not os.path.exists(p):
        return None
    return {int(f[1]): float(f[3]) for f in (l.split() for l in open(p).readlines()[1:])}
runs = {d: read(d) for d in ("bl", "s1", "s2", "blp", "s1p")}
def compare(a, b):
    x, y = runs[a], runs[b]
    if not x or not y:
        return
    k = list(x)
    sd = math.sqrt(sum(x[i] ** 2 for i in k) / len(k))
    mx, my = sum(x[i] for i in k) / len(k), sum(y[i] for i in k) / len(k)
    c = sum((x[i] - mx) * (y[i] - my) for i in k)
    r = c / math.sqrt(sum((x[i] - mx) ** 2 for i in k) * sum((y[i] - my) ** 2 for i in k))
    print(f"breeding values {b} against {a}: largest difference {max(abs(x[i] - y[i]) for i in k) / sd:.2e} SD, correlation {r:.10f}")
compare("bl", "s1"); compare("bl", "s2"); compare("s1", "s2"); compare("blp", "s1p")
PY
"$build/bench/bench_ss" kernels "$ncore" "$nsnp" "$ngeno" "$threads"
echo "bytes of the APY parts read by one product of --s2step (twice nc x ngeno doubles): $(( 16 * ncore * ngeno / 1000000 )) MB"
echo "load: $(uptime)"
