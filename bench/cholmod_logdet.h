// CHOLMOD as the benchmarks' reference: its supernodal factorisation with
// AMD set up, a matrix handed to it, and the log det of its factor for the
// checks that two factorisations of one matrix agree.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/extlibs.h"
#include "common/symsparse.h"

namespace tvn::bench {

// cc started for a supernodal factorisation ordered by AMD alone.
inline void cholmod_amd_start(cholmod_common& cc) {
  cholmod_l_start(&cc);
  cc.supernodal = CHOLMOD_SUPERNODAL;
  cc.nmethods = 1;
  cc.method[0].ordering = CHOLMOD_AMD;
}

// The lower triangle of a as CHOLMOD's symmetric matrix (freed by the caller).
inline cholmod_sparse* to_cholmod(const symsparse_t& a, cholmod_common& cc) {
  cholmod_sparse* A = cholmod_l_allocate_sparse(a.n, a.n, a.nnz(), 1, 1, -1, CHOLMOD_REAL, &cc);
  auto* Ap = static_cast<SuiteSparse_long*>(A->p);
  auto* Ai = static_cast<SuiteSparse_long*>(A->i);
  auto* Ax = static_cast<double*>(A->x);
  for (int32_t j = 0; j <= a.n; ++j) Ap[j] = a.colptr[j];
  for (int64_t p = 0; p < a.nnz(); ++p) {
    Ai[p] = a.rowind[p];
    Ax[p] = a.val[p];
  }
  return A;
}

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
