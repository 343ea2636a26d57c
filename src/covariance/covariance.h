// Covariance parameterisation and covariance-matrix inverses.
//
// In a run: parameter vector `covs2parvec` (covariance,
// `covariance/covariance.h`). Writes the records `estimates`, `randomvars`,
// `residualvars`, `mmequations`, `penalties`. Reads `model`, `fixparameters`,
// `usrdefcovs`. Files written: "ListofCovs".
//
// The starting covariance matrices are checked (`check_startcovs`, covariance)
// before the set-up, each in the units of its own variances, and the start's
// parameter vector once more right after `covs2parvec` (`check_startparams`:
// the test of every later evaluation, before the ordering). The floors of the
// parameterisation (`diag_floor`), the eigenvalue tests, the pivot limits and
// the tolerances of the covariance inverses (`scaled_djvxhf`,
// `scaled_ginverse`) are relative to the scale of each row, the raw variance
// of its trait, for a coefficient of a random regression on powers of its
// control variable or on the user's basis functions over the largest square
// of its basis function (`row_scale` in `covariance/param.h`); the
// pivot order of a Cholesky factor follows its diagonals relative to those
// scales; the AI-REML step, the gradient norm, the pivot check of the AI
// matrix and the sampling errors work in the parameters' units
// (`param_scale`), so results do not depend on the unit of a trait or of a
// control variable. A diagonal of a factor at its floor whose
// gradient points below it is held there by the Newton step
// (`pinned_at_floor`), as is one held at zero (`held_at_zero`, the model
// without its effect in the data part), which the best point then reports
// as 0. The covariance inverses and their derivative matrices
// (`g_inverse`, `rinverse` in `covariance/covinv.h`) are called by the
// likelihood; they write into the `randomvars_t` / `residualvars_t` passed in
// (the forms without one use the shared records), and the `*_with` forms take
// the covariance matrices as an argument.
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
