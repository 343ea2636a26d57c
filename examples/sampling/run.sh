#!/usr/bin/env bash
# Sampling run: REML estimates first, then 1000 samples of the covariance
# matrices from the multivariate normal distribution with the inverse of
# the average information matrix as covariance.
. "$(dirname "${BASH_SOURCE[0]}")/../run_example.sh"
tvn --batch tavrin.par
tvn --sample1000 tavrin.par
echo "Written: SumEstimates.out (estimates, approximate s.e.), CovSamples_ALL.dat (one sample a line), SumSampleAI.out"
