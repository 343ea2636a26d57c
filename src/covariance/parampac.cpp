// Partial autocorrelations of a correlation matrix, and the in-place
// inverse of a small general matrix.
#include <cmath>
#include <vector>

#include "common/eigen.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/packed.h"
#include "common/units.h"
#include "covariance/param.h"

namespace tvn {

// Turns a correlation matrix into partial autocorrelations and, separately, inverts a small
// general matrix in place by Gauss-Jordan elimination. For each pair i < j, cor2pac removes what
// the rows between them explain; r is overwritten with the result, while nn, d1 and d3 receive the
// numerator and the two conditional variances.
void cor2pac(double* r, double* nn, double* d1, double* d3, double tol, int32_t m, int32_t lda) {
  auto at = [&](double* a, int32_t i, int32_t j) -> double& { return a[(j - 1) * static_cast<int64_t>(lda) + i - 1]; };
  std::vector<double> pi(static_cast<size_t>(lda) * lda, 0.0);
  for (int32_t i = 1; i <= m; ++i) {
    at(pi.data(), i, i) = 1.0;
    at(nn, i, i) = at(d1, i, i) = at(d3, i, i) = 0.0;
  }
  for (int32_t i = 1; i < m; ++i)
    for (int32_t j = i + 1; j <= m; ++j) {
      double n, a, b;
      if (j == i + 1) {
        n = at(r, i, j);
        a = b = 1.0;
      } else if (j == i + 2) {
        // One row lies between, so a scalar inverse is enough. With r(1,2) = r(2,3) = 0.5, r(1,3)
        // = 0.55 and a unit diagonal, n = 0.3, a = b = 0.75 and the result is 0.4.
        const double h = 1.0 / at(r, i + 1, i + 1);
        a = 1 - at(r, i, i + 1) * at(r, i, i + 1) * h;
        n = at(r, i, j) - at(r, i, i + 1) * h * at(r, i + 1, j);
        b = 1 - at(r, i + 1, j) * at(r, i + 1, j) * h;
      } else {
        const int32_t k = j - i - 1;
        // The k(k+1)/2 packed positions must fit int32_t: 65535 gives 2147450880, which fits,
        // 65536 gives 2147516416, which does not.
        if (k > 65535) {
          errl(1, ff("Routine \"HALF2FULL\": dimension too large for integer*4 adressing"));
          errl(2, ff("    n = ", k, " limit is", 65535));
          write_errlines(1, 2, true);
        }
        std::vector<double> h(static_cast<size_t>(k) * (k + 1) / 2);
        for (int32_t u = 1; u <= k; ++u)
          for (int32_t v = u; v <= k; ++v) h[ihmssf(u, v, k) - 1] = at(r, i + u, i + v);
        double logdet = 0;
        int32_t rank = 0;
        djvxhf(h.data(), logdet, tol, rank, k, false);
        auto B = [&](int32_t u, int32_t v) { return h[ihmssf(u, v, k) - 1]; };
        double q13 = 0, q11 = 0, q33 = 0;
        for (int32_t u = 1; u <= k; ++u)
          for (int32_t v = 1; v <= k; ++v) {
            const double bb = B(u, v);
            // Reads r on both sides of the diagonal, so the caller must fill both triangles.
            q13 += at(r, i, i + u) * bb * at(r, i + v, j);
            q11 += at(r, i, i + u) * bb * at(r, i, i + v);
            q33 += at(r, j, i + u) * bb * at(r, j, i + v);
          }
        n = at(r, i, j) - q13;
        a = 1 - q11;
        b = 1 - q33;
      }
      const double p = n / std::sqrt(a * b);
      at(pi.data(), i, j) = at(pi.data(), j, i) = p;
      at(nn, i, j) = at(nn, j, i) = n;
      at(d1, i, j) = at(d1, j, i) = a;
      at(d3, i, j) = at(d3, j, i) = b;
    }
  // The results wait in pi until here because later pairs still read the original correlations.
  for (int32_t j = 1; j <= m; ++j)
    for (int32_t i = 1; i <= m; ++i) at(r, i, j) = at(pi.data(), i, j);
}

void invvert(double* a, int32_t lda, int32_t n, bool& fail) {
  fail = false;
  if (n <= 0) return;
  auto A = [&](int32_t i, int32_t j) -> double& { return a[(j - 1) * static_cast<int64_t>(lda) + i - 1]; };
  std::vector<int32_t> perm(n + 1);
  for (int32_t i = 1; i <= n; ++i) perm[i] = i;
  for (int32_t k = 1; k <= n; ++k) {
    int32_t p = k;
    double big = std::abs(A(k, k));
    for (int32_t i = k + 1; i <= n; ++i)
      if (std::abs(A(i, k)) > big) {
        big = std::abs(A(i, k));
        p = i;
      }
    // The limit is absolute; on failure a is left partly reduced.
    if (big < 1e-12) {
      screen() << ff("\"INVVRT\": pivot < op. zero", big, 1e-12) << '\n';
      fail = true;
      return;
    }
    if (p > k) {
      for (int32_t j = 1; j <= n; ++j) std::swap(A(k, j), A(p, j));
      std::swap(perm[k], perm[p]);
    }
    const double d = 1.0 / A(k, k);
    for (int32_t i = 1; i <= n; ++i) A(i, k) *= d;
    A(k, k) = d;
    for (int32_t j = 1; j <= n; ++j) {
      if (j == k) continue;
      // Needs A(k, j) as it was before the scaling below.
      for (int32_t i = 1; i <= n; ++i)
        if (i != k) A(i, j) -= A(k, j) * A(i, k);
      A(k, j) = -d * A(k, j);
    }
  }
  // undo the row exchanges on the columns
  std::vector<double> row(n + 1);
  for (int32_t i = 1; i <= n; ++i) {
    // Column j of the inverse belongs to original row perm[j]. For rows (0, 2) and (4, 0), perm is
    // 2, 1 and the result has rows (0, 0.25) and (0.5, 0).
    for (int32_t j = 1; j <= n; ++j) row[perm[j]] = A(i, j);
    for (int32_t j = 1; j <= n; ++j) A(i, j) = row[j];
  }
}

}  // namespace tvn
