#!/usr/bin/env bash
# Single-step at scale: the genomic block of the H-inverse alone as the
# add-on file read by "--s2step" (iteration on data), then the whole
# H-inverse in the binary form read by "--s1step", both with an APY core
# marked in the pedigree file. "--s2step" refuses a directory that holds a
# whole H-inverse of its genomic effect, so it runs first.
set -euo pipefail
helper="$(dirname "${BASH_SOURCE[0]}")/../run_example.sh"
# a copy of the example: the helper of the checkout that built the tavrin of TAVRIN or PATH
exe="$(command -v "${TAVRIN:-tavrin}" || true)"
[ -f "$helper" ] || helper="$(dirname "$(readlink -f "${exe:-/none}")")/../../../examples/run_example.sh"
[ -f "$helper" ] || { if [ -n "$exe" ]; then echo "No checkout found for the tavrin \"$exe\": a copied guide runs with the tavrin a checkout built (scripts/example.sh builds build-release/src/app/tavrin), whose examples/run_example.sh it takes"; else echo "No tavrin found: set TAVRIN to the one a checkout built (scripts/example.sh builds build-release/src/app/tavrin) or put it on PATH"; fi >&2; exit 1; }
. "$helper"
tvn --hinv hinv_delta.par
tvn --s2step s2step.par
mv RnSoln_animal.dat RnSoln_animal-s2step.dat
tvn --hinv hinv_dense.par
tvn --s1step s1step.par
mv RnSoln_animal.dat RnSoln_animal-s1step.dat
echo "Written: Hinverse-Delta.BIN (the genomic block), animal.BIN and animal.codes (the H-inverse)," \
  "RnSoln_animal-s2step.dat and RnSoln_animal-s1step.dat (breeding values)"
