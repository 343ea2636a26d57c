#!/usr/bin/env bash
# Writes the bundled example analysis into the directory given (default: the
# current one): a simulated pedigree of 3300 animals in five generations, two
# traits recorded on the 2800 animals of generations 1 to 4 (herd effects,
# breeding values and residuals drawn from known covariance matrices), the
# parameter file "tavrin.par" with starting values away from the truth, and
# "TrueCovariances" with the matrices the data were drawn from. The random
# numbers come from a fixed seed, so every run writes the same files.
set -euo pipefail
dir="${1:-.}"
mkdir -p "$dir"
cd "$dir"

awk -v nfound=500 -v ngen=4 -v pergen=700 -v nherd=20 '
function uniform() {           # Park-Miller minimal standard generator
  seed = (16807 * seed) % 2147483647
  return seed / 2147483647
}
function normal(   u1, u2) {
  u1 = uniform(); u2 = uniform()
  return sqrt(-2 * log(u1)) * cos(6.283185307179586 * u2)
}
BEGIN {
  seed = 20261219
  # true covariance matrices and their Cholesky factors
  g11 = 20; g12 = 8; g22 = 15
  r11 = 40; r12 = 10; r22 = 30
  lg11 = sqrt(g11); lg21 = g12 / lg11; lg22 = sqrt(g22 - lg21 * lg21)
  lr11 = sqrt(r11); lr21 = r12 / lr11; lr22 = sqrt(r22 - lr21 * lr21)
  for (h = 1; h <= nherd; h++) { hm1[h] = 10 * normal(); hm2[h] = 8 * normal() }
  n = 0
  # founders: odd numbers sires, even numbers dams
  for (i = 1; i <= nfound; i++) {
    n++; s[n] = 0; d[n] = 0; gen[n] = 0
    z1 = normal(); z2 = normal()
    u1[n] = lg11 * z1; u2[n] = lg21 * z1 + lg22 * z2
  }
  first = 1; last = nfound
  for (g = 1; g <= ngen; g++) {
    for (i = 1; i <= pergen; i++) {
      n++
      do { a = first + int(uniform() * (last - first + 1)) } while (a % 2 == 0)
      do { b = first + int(uniform() * (last - first + 1)) } while (b % 2 == 1)
      s[n] = a; d[n] = b; gen[n] = g
      # Mendelian sampling with half the genetic covariances
      z1 = normal(); z2 = normal()
      m1 = sqrt(0.5) * lg11 * z1; m2 = sqrt(0.5) * (lg21 * z1 + lg22 * z2)
      u1[n] = 0.5 * (u1[a] + u1[b]) + m1
      u2[n] = 0.5 * (u2[a] + u2[b]) + m2
    }
    first = last + 1; last = n
  }
  for (i = 1; i <= n; i++) printf "%d %d %d\n", i, s[i], d[i] > "pedigree.dat"
  # records: trait code, value, animal, herd; height not taken on every 6th
  for (i = nfound + 1; i <= n; i++) {
    h = 1 + int(uniform() * nherd)
    z1 = normal(); z2 = normal()
    e1 = lr11 * z1; e2 = lr21 * z1 + lr22 * z2
    printf "1 %.2f %d %d\n", 250 + hm1[h] + u1[i] + e1, i, h > "data.dat"
    if (i % 6 == 0) printf "2 -9 %d %d\n", i, h > "data.dat"
    else printf "2 %.2f %d %d\n", 120 + hm2[h] + u2[i] + e2, i, h > "data.dat"
  }
  print "# Covariance matrices the example data were drawn from" > "TrueCovariances"
  print "animal (genetic)  weight height" > "TrueCovariances"
  printf "  %g %g\n  %g %g\n", g11, g12, g12, g22 > "TrueCovariances"
  print "residual          weight height" > "TrueCovariances"
  printf "  %g %g\n  %g %g\n", r11, r12, r12, r22 > "TrueCovariances"
}'

cat > tavrin.par <<'EOF'
# Bundled example: weight and height of 2800 animals of a simulated pedigree
# (see "TrueCovariances" for the matrices the data were drawn from)
COMMENT example analysis: two traits, herds and an animal model
ANALYSIS MUV 2
PEDS pedigree.dat
DATA data.dat
  TR1 trait
  TR1 weight
  TR1 animal
  TR1 herd 20
  TR2 trait
  TR2 height
  TR2 animal
  TR2 herd 20
END
MODEL
  FIX herd
  RAN animal NRM
  TR weight 1 -9
  TR height 2 -9
END
VAR residual 2
  30.0 5.0
  20.0
VAR animal 2
  10.0 2.0
  10.0
EOF
