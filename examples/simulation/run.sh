#!/usr/bin/env bash
# Simulation: 20 replicates of the data from the parameter file's matrices.
. "$(dirname "${BASH_SOURCE[0]}")/../run_example.sh"
tvn --simul20 tavrin.par
echo "Written: SimData001.dat .. SimData020.dat (the data file's layout), RandomSeeds (where the next run starts)"
