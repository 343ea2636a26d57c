#!/usr/bin/env bash
# Single-step BLUP: the H-inverse of the pedigree and the genotypes first,
# then the mixed model equations with it solved by conjugate gradients.
set -euo pipefail
helper="$(dirname "${BASH_SOURCE[0]}")/../run_example.sh"
# a copy of the example: the helper of the checkout that built the tavrin of TAVRIN or PATH
exe="$(command -v "${TAVRIN:-tavrin}" || true)"
[ -f "$helper" ] || helper="$(dirname "$(readlink -f "${exe:-/none}")")/../../../examples/run_example.sh"
[ -f "$helper" ] || { if [ -n "$exe" ]; then echo "No checkout found for the tavrin \"$exe\": a copied guide runs with the tavrin a checkout built (scripts/example.sh builds build-release/src/app/tavrin), whose examples/run_example.sh it takes"; else echo "No tavrin found: set TAVRIN to the one a checkout built (scripts/example.sh builds build-release/src/app/tavrin) or put it on PATH"; fi >&2; exit 1; }
. "$helper"
tvn --hinv hinv.par
tvn --s1step tavrin.par
echo "Written: RnSoln_animal.dat (breeding values), FixSolutions.out (sex)"
