// Covariance parameterisation and covariance-matrix inverses.
#pragma once

#include <cstdint>

namespace tvn {

void covs2parvec(bool first);
// Stops the run when a starting covariance matrix is not positive definite
// (not positive semi-definite of its fitted rank for a reduced-rank one),
// naming the matrix and giving its eigenvalues.
void check_startcovs();
// After the parameter vector of the start is made: stops, naming the matrix
// and its eigenvalues relative to the raw variances of its traits, when a
// random-effect matrix of the start is not valid for an evaluation (the test
// every later evaluation applies).
void check_startparams();
// A stop on starting values names the file they came from when a
// continuation run read them from the best point of an earlier run: that
// line as line l + 1 of the message buffer; the last line filled.
int32_t start_source_line(int32_t l);

}  // namespace tvn
