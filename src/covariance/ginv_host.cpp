// g_inverse on the matrices the parameterisation builds from the vector.
#include "common/randomvars.h"
#include "covariance/covinv.h"
#include "covariance/param.h"

namespace tvn {

void g_inverse(randomvars_t& re, double* x, int32_t nparm, int32_t lder, int32_t& kcurr, bool& fail) {
  g_inverse_detail::g_inverse_with(re, x, nparm, lder, kcurr, fail, parvec2covs);
}

void g_inverse(double* x, int32_t nparm, int32_t lder, int32_t& kcurr, bool& fail) {
  g_inverse(randomvars, x, nparm, lder, kcurr, fail);
}

}  // namespace tvn
