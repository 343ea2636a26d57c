// rinverse on the matrices the parameterisation builds from the vector.
#include "covariance/covinv.h"
#include "covariance/param.h"

namespace tvn {

void rinverse(double* x, int32_t nparm, int32_t lder, bool& ifail) {
  rinverse_detail::rinverse_with(x, nparm, lder, ifail, parvec2covs, chol2resvar);
}

}  // namespace tvn
