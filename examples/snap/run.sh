#!/usr/bin/env bash
# SNP-by-SNP analysis: one run fits every SNP of "SNPCounts.dat" in turn.
. "$(dirname "${BASH_SOURCE[0]}")/../run_example.sh"
tvn --snap tavrin.par
echo "Written: SNPSolutions.dat (one line per SNP: effect, s.e., ratio, p-value, -log10 p)"
