#!/usr/bin/env bash
# SNP effects back-solved from the breeding values of a BLUP run with the
# H-inverse: the H-inverse run writes the H-inverse, the G-inverse
# ("GRMInv.dat") and "HinvMeta"; the BLUP run solves and back-solves.
. "$(dirname "${BASH_SOURCE[0]}")/../run_example.sh"
tvn --hinv hinv.par
tvn --blup tavrin.par
echo "Written: BackSoln_SNPeffects.dat (SNP effects), RnSoln_animal.dat, FixSolutions.out"
