#!/usr/bin/env bash
# Single-step BLUP: the H-inverse of the pedigree and the genotypes first,
# then the mixed model equations with it solved by conjugate gradients.
. "$(dirname "${BASH_SOURCE[0]}")/../run_example.sh"
tvn --hinv hinv.par
tvn --s1step tavrin.par
echo "Written: RnSoln_animal.dat (breeding values), FixSolutions.out (sex)"
