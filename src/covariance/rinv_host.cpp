// rinverse on the matrices the parameterisation builds from the vector.
#include "common/residualvars.h"
#include "covariance/covinv.h"
#include "covariance/param.h"

namespace tvn {

void rinverse(residualvars_t& res, double* x, int32_t nparm, int32_t lder, bool& ifail) {
  rinverse_detail::rinverse_with(res, x, nparm, lder, ifail, parvec2covs, chol2resvar);
}

void rinverse(double* x, int32_t nparm, int32_t lder, bool& ifail) {
  rinverse(residualvars, x, nparm, lder, ifail);
}

}  // namespace tvn
