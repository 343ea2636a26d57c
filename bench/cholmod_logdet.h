// log det of a matrix from CHOLMOD's supernodal factor, for the benchmarks'
// checks that two factorisations of one matrix agree.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/extlibs.h"

namespace tvn::bench {

// 2 sum log L(j,j) over the first ncols columns of the factor.
inline double logdet_cholmod(const cholmod_factor* L, int64_t ncols) {
  const auto* super = static_cast<const SuiteSparse_long*>(L->super);
  const auto* pi = static_cast<const SuiteSparse_long*>(L->pi);
  const auto* px = static_cast<const SuiteSparse_long*>(L->px);
  const auto* x = static_cast<const double*>(L->x);
  double s = 0;
  for (size_t k = 0; k < L->nsuper; ++k) {
    const SuiteSparse_long k1 = super[k], k2 = super[k + 1], nsrow = pi[k + 1] - pi[k];
    for (SuiteSparse_long j = k1; j < k2 && j < ncols; ++j) s += std::log(x[px[k] + (j - k1) + (j - k1) * nsrow]);
  }
  return 2 * s;
}

}  // namespace tvn::bench
