// Covariance parameterisation and covariance-matrix inverses.
#pragma once

namespace tvn {

void covs2parvec(bool first);
// Stops the run when a starting covariance matrix is not positive definite
// (not positive semi-definite of its fitted rank for a reduced-rank one),
// naming the matrix and giving its eigenvalues.
void check_startcovs();

}  // namespace tvn
