// Correction of the average information by the Cholesky factor of the
// coefficient matrix: X = L^-1 W'R^-1B by forward substitution in place, and
// X'X (one dsyrk) subtracted from the accumulated B'R^-1B.
#include <algorithm>
#include <vector>

#include <omp.h>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "likelihood/avinf.h"

namespace tvn::average_info_detail {

void b_chol_factor(Mat<double>& brx, int32_t nparm, int32_t nsrow, bool dense, const factor_t& f,
                   const densemme_t& dm, Vec<double>& dypy2) {
  if (nparm < 1) return;
  const int32_t n = dense ? nsrow : nsrow - 1;
  const int64_t ld = brx.extent(1);
  double* B = brx.data();
  const auto at = [&](int32_t i, int32_t k) -> double& { return B[(i - 1) + (k - 1) * ld]; };
  if (!dense) {
    // column-oriented: row j final once its diagonal is divided out; the
    // parameters' columns are independent solves, shared out among the
    // threads in groups (each column's sums in the same order as alone)
    const int32_t group = std::max<int32_t>(1, (nparm + omp_get_max_threads() - 1) / omp_get_max_threads());
    const int32_t ngroup = (nparm + group - 1) / group;
#pragma omp parallel for schedule(dynamic, 1) if (ngroup >= 2 && n >= 10000 && !omp_in_parallel())
    for (int32_t g = 0; g < ngroup; ++g) {
      const int32_t k0 = 1 + g * group, k1 = std::min(nparm, k0 + group - 1);
      std::vector<double> w(static_cast<size_t>(k1 - k0 + 1));
      for (int32_t j = 1; j <= n; ++j) {
        const double r = 1.0 / f.dia(j);
        for (int32_t k = k0; k <= k1; ++k) {
          at(j, k) *= r;
          w[k - k0] = -at(j, k);
        }
        const int64_t shift = f.ixvec2(j) - f.ixvec1(j);
        for (int64_t e = f.ixvec1(j); e < f.ixvec1(j + 1); ++e) {
          const int32_t row = f.ixsub(shift + e);
          const double x = f.xspars(e);
          for (int32_t k = k0; k <= k1; ++k) at(row, k) += x * w[k - k0];
        }
      }
    }
  } else if (n >= 1) {
    // row-oriented with one dot product per row and parameter
    const double r1 = 1.0 / dm.zhzfull(1, 1);
    for (int32_t k = 1; k <= nparm; ++k) at(1, k) *= r1;
    std::vector<double> t(static_cast<size_t>(nparm));
    for (int32_t i = 2; i <= n; ++i) {
      const int m = i - 1, one = 1;
#pragma omp parallel if (nparm >= 23)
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
