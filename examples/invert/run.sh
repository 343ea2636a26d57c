#!/usr/bin/env bash
# Invert-only run: a symmetric matrix given by its lower triangle, one
# element "row column value" per line; no parameter file is read.
. "$(dirname "${BASH_SOURCE[0]}")/../run_example.sh"
tvn --invert matrix.dat
echo "Written: matrix.dat.inv (the inverse, same form), matrix.dat.det (log determinant)"
