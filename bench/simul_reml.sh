#!/usr/bin/env bash
# Re-estimation of simulated data at the size of the statistical check:
# 100 sires with 20 progeny each, two traits with genetic correlation 0.5
# (the model of tests/e2e/fixtures/simul_reml). Simulates NREP replicates
# (default 20), runs REML on each with the parameter file that simulated it
# and prints, per covariance component, the truth, the mean estimate, the
# mean standard error and the count of estimates beyond 3 standard errors;
# the mean must lie within 3 SE / sqrt(NREP) of the truth.
# Usage: bench/simul_reml.sh TAVRIN_EXE [workdir] [NREP]
set -eu
exe=$(readlink -f "$1")
work=${2:-$(mktemp -d)}
nrep=${3:-20}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work" && work=$(cd "$work" && pwd)
ds="$work/ds"
rm -rf "$ds" && mkdir -p "$ds"
cp "$here/../tests/e2e/fixtures/simul_reml/tavrin.par" "$here/../tests/e2e/fixtures/simul_reml/RandomSeeds" "$ds/"
python3 - "$ds" <<'PY'
import os, random, sys
out = sys.argv[1]
rng = random.Random(4711)
ped = [f"{i} 0 0" for i in range(1, 101)]
data = []
a = 100
for s in range(1, 101):
    for _ in range(20):
        a += 1
        ped.append(f"{a} {s} 0")
        h = rng.randint(1, 5)
        for t in (1, 2):
            data.append(f"{t} {rng.gauss(0, 1):.2f} {a} {h}")
open(os.path.join(out, "ped.dat"), "w").write("\n".join(ped) + "\n")
open(os.path.join(out, "data.dat"), "w").write("\n".join(data) + "\n")
PY
(cd "$ds" && "$exe" "--simul$nrep" > simul.txt)
for r in $(seq 1 "$nrep"); do
  run="$work/rep$r"
  rm -rf "$run" && mkdir -p "$run"
  cp "$ds/tavrin.par" "$ds/ped.dat" "$run/"
  cp "$ds/$(printf 'SimData%03d.dat' "$r")" "$run/data.dat"
  (cd "$run" && "$exe" > screen.txt)
done
python3 - "$work" "$nrep" <<'PY'
import math, sys
work, nrep = sys.argv[1], int(sys.argv[2])
truth = [6.0, 1.0, 4.0, 4.0, 1.0, 1.0]
est = [[] for _ in truth]
se = [[] for _ in truth]
for r in range(1, nrep + 1):
    got = []
    for line in open(f"{work}/rep{r}/SumEstimates.out"):
        w = line.split()
        if len(w) >= 7 and w[1] == "COVS" and w[2] != "T":
            got.append((float(w[5]), float(w[6])))
    for c, (e, s) in enumerate(got):
        est[c].append(e)
        se[c].append(s)
ok = True
print(f"{'component':>10} {'truth':>8} {'mean':>9} {'mean SE':>9} {'beyond 3 SE':>12}")
for c, t in enumerate(truth):
    m, s = sum(est[c]) / nrep, sum(se[c]) / nrep
    far = sum(abs(e - t) > 3 * x for e, x in zip(est[c], se[c]))
    good = abs(m - t) <= 3 * s / math.sqrt(nrep)
    ok = ok and good and far == 0
    print(f"{c + 1:>10} {t:>8.3f} {m:>9.4f} {s:>9.4f} {far:>12}{'' if good else '   mean off'}")
print("re-estimation:", "within the limits" if ok else "OUTSIDE the limits")
sys.exit(0 if ok else 1)
PY
