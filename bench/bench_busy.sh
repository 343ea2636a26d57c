#!/usr/bin/env bash
# Runs on a busy machine: "--s2step", "--s1step" and the H-inverse run (the
# binary form with Delta in APY parts) of the population of bench_ss (10^5
# animals, 10^4 genotyped, 5,000 markers, APY core 2,000), and a REML of
# 10^6 animals (gen_setup.py, model "singlebv", started at the values the
# data were drawn with). Each on one thread and on THREADS threads, first on
# the machine as it is, then beside 2 x nproc busy processes that the script
# starts and ends. On THREADS threads each runs twice: with waiting threads
# that sleep (the program's default) and as before, spinning
# (GOMP_SPINCOUNT=300000: the runtime's own default, which the program
# leaves alone once the user sets it).
# Printed per run: wall seconds and the load as each run ends; beside the
# busy processes the ratio of THREADS threads to one thread beside the goal
# 1.5; on the machine as it is the ratio of sleeping to spinning waits
# beside 1.0 (not slower); the same ratios as before; whether the result
# files are the same byte for byte in every run of a kind.
#
#   bench/bench_busy.sh BUILD WORKDIR [THREADS] [kinds...]   (default 6; s2step s1step hinv reml)
#
# BUILD holds src/app/tavrin and bench/bench_ss (target "bench"); the files
# go to WORKDIR (put it under /tmp and remove it afterwards). Populations
# generated there before are used again.
set -uo pipefail
build=$(cd "$1" && pwd); work=$2; threads=${3:-6}; shift 3 2>/dev/null || shift $#
kinds=("$@"); [ ${#kinds[@]} -eq 0 ] && kinds=(s2step s1step hinv reml)
here=$(cd "$(dirname "$0")" && pwd)
tvn=$build/src/app/tavrin
mkdir -p "$work"; work=$(cd "$work" && pwd)
busy=()
stop_busy() { [ ${#busy[@]} -gt 0 ] && kill "${busy[@]}" 2>/dev/null; wait "${busy[@]}" 2>/dev/null; busy=(); }
trap stop_busy EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load at the start: $(load); $(nproc) processors; $threads threads"

# the inputs, once
pop=$work/pop
if [ ! -e "$pop/hinv_parts.par" ]; then
  "$build/bench/bench_ss" gen "$pop" 100000 10000 5000 2000 > /dev/null || exit 1
fi
setup() {  # dir parfile: an H-inverse whose files the solvers read
  local d=$pop/$1
  [ -e "$d/done" ] && return
  mkdir -p "$d"; ln -sf "$pop/ped.dat" "$pop/MarkerCounts.BIN" "$d/"; ln -sf "$pop/$2" "$d/tavrin.par"
  (cd "$d" && "$tvn" --hinv > run.out 2>&1) && touch "$d/done"
}
setup hd hinv_del.par; setup hb hinv_bin.par
reml=$work/reml
[ -f "$reml/data.dat" ] || python3 "$here/gen_setup.py" "$reml" 1000000 800000 4711 400 singlebv > /dev/null || exit 1

declare -A files=([s2step]=RnSoln_animal.dat [s1step]=RnSoln_animal.dat [hinv]=animal.BIN [reml]=BestPoint)
declare -A wall
# one run: kind, label, threads, environment words
one() {
  local kind=$1 label=$2 t=$3; shift 3
  local d=$work/run_${kind}_$label
  rm -rf "$d"; mkdir -p "$d"
  case $kind in
    s2step) ln -s "$pop/data.dat" "$pop/ped.dat" "$pop/hd/Hinverse-Delta.BIN" "$d/"; cp "$pop/s2step.par" "$d/tavrin.par"; opt=--s2step ;;
    s1step) ln -s "$pop/data.dat" "$pop/hb/animal.BIN" "$pop/hb/animal.codes" "$d/"; cp "$pop/s1step.par" "$d/tavrin.par"; opt=--s1step ;;
    hinv) ln -s "$pop/ped.dat" "$pop/MarkerCounts.BIN" "$d/"; cp "$pop/hinv_parts.par" "$d/tavrin.par"; opt=--hinv ;;
    reml) ln -s "$reml/ped.dat" "$reml/data.dat" "$d/"; cp "$reml/tavrin.par" "$d/"; opt=--batch ;;
  esac
  local a b
  a=$(date +%s.%N)
  (cd "$d" && env "$@" "$tvn" "--threads$t" "$opt" > run.out 2>&1) || echo "  $kind $label: exit status $?"
  b=$(date +%s.%N)
  wall[$kind.$label]=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b - a }')
  printf '  %-8s %-22s %8s s   load %s\n' "$kind" "$label" "${wall[$kind.$label]}" "$(load)"
}
ratio() { awk -v a="${wall[$1]}" -v b="${wall[$2]}" 'BEGIN { printf "%.2f", a / b }'; }

spin=(GOMP_SPINCOUNT=300000)
echo "on the machine as it is:"
for k in "${kinds[@]}"; do
  one "$k" quiet_t1 1 X=1
  one "$k" "quiet_t${threads}_sleep" "$threads" X=1
  one "$k" "quiet_t${threads}_spin" "$threads" "${spin[@]}"
done
echo "beside $((2 * $(nproc))) busy processes:"
for _ in $(seq $((2 * $(nproc)))); do sh -c 'while :; do :; done' & busy+=($!); done
sleep 2
for k in "${kinds[@]}"; do
  one "$k" busy_t1 1 X=1
  one "$k" "busy_t${threads}_sleep" "$threads" X=1
  one "$k" "busy_t${threads}_spin" "$threads" "${spin[@]}"
done
stop_busy
echo "load at the end: $(load)"

echo "ratios (busy: $threads threads over one, goal at most 1.5; as it is: sleeping over spinning waits, goal at most 1.0):"
for k in "${kinds[@]}"; do
  printf '  %-8s busy: now %s, before %s (goal 1.5)   as it is: %s (goal 1.0), %s threads over one now %s, before %s\n' "$k" \
    "$(ratio "$k.busy_t${threads}_sleep" "$k.busy_t1")" "$(ratio "$k.busy_t${threads}_spin" "$k.busy_t1")" \
    "$(ratio "$k.quiet_t${threads}_sleep" "$k.quiet_t${threads}_spin")" "$threads" \
    "$(ratio "$k.quiet_t${threads}_sleep" "$k.quiet_t1")" "$(ratio "$k.quiet_t${threads}_spin" "$k.quiet_t1")"
  same=yes
  for d in "$work"/run_"$k"_*; do
    cmp -s "$work/run_${k}_quiet_t1/${files[$k]}" "$d/${files[$k]}" || same=no
  done
  echo "           ${files[$k]} byte for byte the same in every run: $same"
done
