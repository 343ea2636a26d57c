#!/usr/bin/env bash
# Pooling of part analyses by iterative summation: the estimates of three
# two-trait analyses, listed in "SubSetsList", pooled into matrices for all
# three traits.
. "$(dirname "${BASH_SOURCE[0]}")/../run_example.sh"
tvn --itsum tavrin.par
echo "Written: PDMatrix.dat (pooled matrices, VAR blocks for a parameter file), PDBestPoint"
