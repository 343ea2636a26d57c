// Starting correlation matrices of a penalised analysis towards a target
// made safely positive definite: the correlation matrix of each penalised
// random effect is shrunk towards the identity just enough that its smallest
// eigenvalue becomes 0.01, the variances kept.
#include <cmath>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/freefmt.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/penalties.h"
#include "common/units.h"
#include "covariance/covariance.h"
#include "penalty/penalty.h"

namespace tvn {

// Raises the smallest eigenvalue of each penalised correlation matrix to a floor by pulling all
// its eigenvalues towards their mean, then writes the covariances back into model.cov. Each random
// effect is handled on its own, and one already at or above the floor is left untouched. The
// eigenvectors are kept, so only the strength of the correlations changes.
void check_rgstart() {
  constexpr double lmin = 0.01;
  const int32_t m = numbers.mfit;
  for (int32_t r = 1; r <= numbers.krand; ++r) {
    if (!penalties.iirndpen.allocated() || penalties.iirndpen(r) == 0) continue;
    if (model.diagonal.allocated() && model.diagonal(r)) continue;
    const int32_t n = model.kkfit(r);
    auto at = [m](std::vector<double>& a, int32_t i, int32_t j) -> double& {
      return a[(i - 1) + static_cast<size_t>(j - 1) * m];
    };
    std::vector<double> a(static_cast<size_t>(m) * m), d(static_cast<size_t>(n));
    full_cov(r, n, a.data(), m);
    for (int32_t i = 1; i <= n; ++i) d[i - 1] = at(a, i, i);
    std::vector<double> rr = a;
    cov2cor_checked(rr.data(), n, m);
    std::vector<double> h;
    // Packs the upper triangle by rows, for order 3 as 11, 12, 13, 22, 23, 33; the write-back
    // below runs through model.cov in the same order.
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) h.push_back(at(rr, i, j));
    std::vector<double> lam(static_cast<size_t>(n)), v(static_cast<size_t>(m) * n);
    double s = 0.0;
    int32_t ineg = 0;
    eigem(h.data(), lam.data(), numbers.zero, numbers.eigzer, s, m, v.data(), n, ineg);
    // The last eigenvalue is taken as the smallest, so this relies on eigem returning them in
    // descending order.
    if (lam[n - 1] >= lmin) continue;
    const double mean = s / n;
    // For two traits with correlation 0.995 the eigenvalues are 1.995 and 0.005 with mean 1, so f
    // = 0.99 / 0.995, about 0.995; the new ones are 1.99 and 0.01, a correlation of 0.99.
    const double f = (lmin - mean) / (lam[n - 1] - mean);
    std::vector<double> e(static_cast<size_t>(n));
    for (int32_t t = 0; t < n; ++t) e[t] = mean + f * (lam[t] - mean);
    int64_t pos = 0;
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) {
        double z = 0.0;
        for (int32_t t = 1; t <= n; ++t) z += v[(i - 1) + static_cast<size_t>(t - 1) * m] * e[t - 1] *
                                              v[(j - 1) + static_cast<size_t>(t - 1) * m];
        // The rebuilt matrix still has a unit diagonal, because the mean eigenvalue of a
        // correlation matrix is 1, so scaling by the saved variances returns them unchanged.
        model.cov(++pos, r) = z * std::sqrt(d[i - 1] * d[j - 1]);
      }
    screen() << ff("Matrix ", "\"" + rtrim(model.krandom(r)) + "\"", " modified - shrinkage factor = ", f)
             << '\n';
    covs2parvec(false);
  }
}

}  // namespace tvn
