#!/usr/bin/env bash
# SNP effects back-solved from the breeding values of a BLUP run with the
# H-inverse: the H-inverse run writes the H-inverse, the G-inverse
# ("GRMInv.dat") and "HinvMeta"; the BLUP run solves and back-solves.
set -euo pipefail
helper="$(dirname "${BASH_SOURCE[0]}")/../run_example.sh"
# a copy of the example: the helper of the checkout that built the tavrin of TAVRIN or PATH
exe="$(command -v "${TAVRIN:-tavrin}" || true)"
[ -f "$helper" ] || helper="$(dirname "$(readlink -f "${exe:-/none}")")/../../../examples/run_example.sh"
[ -f "$helper" ] || { if [ -n "$exe" ]; then echo "No checkout found for the tavrin \"$exe\": a copied guide runs with the tavrin a checkout built (scripts/example.sh builds build-release/src/app/tavrin), whose examples/run_example.sh it takes"; else echo "No tavrin found: set TAVRIN to the one a checkout built (scripts/example.sh builds build-release/src/app/tavrin) or put it on PATH"; fi >&2; exit 1; }
. "$helper"
tvn --hinv hinv.par
tvn --blup tavrin.par
echo "Written: BackSoln_SNPeffects.dat (SNP effects), RnSoln_animal.dat, FixSolutions.out"
