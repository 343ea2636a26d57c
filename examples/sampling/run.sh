#!/usr/bin/env bash
# Sampling run: REML estimates first, then 1000 samples of the covariance
# matrices from the multivariate normal distribution with the inverse of
# the average information matrix as covariance.
set -euo pipefail
helper="$(dirname "${BASH_SOURCE[0]}")/../run_example.sh"
# a copy of the example: the helper of the checkout that built the tavrin of TAVRIN or PATH
exe="$(command -v "${TAVRIN:-tavrin}" || true)"
[ -f "$helper" ] || helper="$(dirname "$(readlink -f "${exe:-/none}")")/../../../examples/run_example.sh"
[ -f "$helper" ] || { if [ -n "$exe" ]; then echo "No checkout found for the tavrin \"$exe\": a copied guide runs with the tavrin a checkout built (scripts/example.sh builds build-release/src/app/tavrin), whose examples/run_example.sh it takes"; else echo "No tavrin found: set TAVRIN to the one a checkout built (scripts/example.sh builds build-release/src/app/tavrin) or put it on PATH"; fi >&2; exit 1; }
. "$helper"
tvn --batch tavrin.par
tvn --sample1000 tavrin.par
echo "Written: SumEstimates.out (estimates, approximate s.e.), CovSamples_ALL.dat (one sample a line), SumSampleAI.out"
