// Correction of the average information by the Cholesky factor of the
// coefficient matrix: X = L^-1 W'R^-1B by forward substitution in place, and
// X'X (one dsyrk) subtracted from the accumulated B'R^-1B.
#include <algorithm>
#include <vector>

#include <omp.h>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "likelihood/avinf.h"
#include "likelihood/trisolve.h"

namespace tvn::average_info_detail {

void b_chol_factor(Mat<double>& brx, int32_t nparm, int32_t nsrow, bool dense, const factor_t& f,
                   const densemme_t& dm, Vec<double>& dypy2) {
  if (nparm < 1) return;
  const int32_t n = dense ? nsrow : nsrow - 1;
  const int64_t ld = brx.extent(1);
  double* B = brx.data();
  const auto at = [&](int32_t i, int32_t k) -> double& { return B[(i - 1) + (k - 1) * ld]; };
  if (!dense) {
    // column-oriented, all parameters in one pass over the factor
    trisolve_detail::forward_columns(f, n, B, ld, nparm);
  } else if (n >= 1) {
    // row-oriented with one dot product per row and parameter, the
    // parameters shared by the team when they are many; the library in one
    // thread, whose threads would split the long dot products' sums
    const double r1 = 1.0 / dm.zhzfull(1, 1);
    for (int32_t k = 1; k <= nparm; ++k) at(1, k) *= r1;
    std::vector<double> t(static_cast<size_t>(nparm));
    const int team = nparm >= 23 ? omp_get_max_threads() : 1;
    const blas_one_thread one_thread;
    for (int32_t i = 2; i <= n; ++i) {
      const int m = i - 1, one = 1;
#pragma omp parallel num_threads(team)
      {
        std::vector<double> z(static_cast<size_t>(m));
        for (int32_t c = 1; c <= m; ++c) z[c - 1] = dm.zhzfull(i, c);
#pragma omp for schedule(static)
        for (int32_t k = 1; k <= nparm; ++k) t[k - 1] = ddot_(&m, z.data(), &one, &at(1, k), &one);
      }
      const double r = 1.0 / dm.zhzfull(i, i);
      for (int32_t k = 1; k <= nparm; ++k) at(i, k) = (at(i, k) - t[k - 1]) * r;
    }
  }
  // Q = X'X, lower triangle
  std::vector<double> Q(static_cast<size_t>(nparm) * nparm, 0.0);
  const int np = nparm, nn = n, lda = static_cast<int>(ld);
  const double one = 1.0, zero = 0.0;
  if (n >= 1) {
    const blas_one_thread one_thread;  // O(n nparm^2): the library's threads would split its sums
    dsyrk_("L", "T", &np, &nn, &one, B, &lda, &zero, Q.data(), &np, 1, 1);
  }
  int64_t next = 1;
  for (int32_t k = 1; k <= nparm; ++k)
    for (int32_t l = k; l <= nparm; ++l) dypy2(next++) -= Q[(l - 1) + static_cast<size_t>(k - 1) * nparm];
}

}  // namespace tvn::average_info_detail
