// Starting matrices of penalised pooling: the part estimates of every
// element averaged, the eigenvalues of the averages kept for the head of
// "PoolEstimates.out", and each average made safely positive definite on
// the scale of correlations.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/freefmt.h"
#include "common/itsum.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/plpool.h"
#include "common/units.h"
#include "pooling/pooling.h"

namespace tvn {

void average_covs() {
  const auto& p = plpool;
  const int32_t m = numbers.mfit, kr = numbers.krand;
  Array<double, 3> s;
  Array<int32_t, 3> cnt;
  alloc_or_stop("alloc avgcovs", [&] {
    s.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, kr});
    cnt.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, kr});
  });
  s.fill(0.0);
  cnt.fill(0);
  // sums in the lower triangle whatever the order of a part's traits
  for (int32_t k = 1; k <= itsum.nfiles; ++k) {
    const int32_t n = p.itr(0, k);
    for (int32_t j = 0; j <= kr; ++j)
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t l = i; l <= n; ++l) {
          const int32_t a = std::max(p.itr(l, k), p.itr(i, k)), b = std::min(p.itr(l, k), p.itr(i, k));
          s(a, b, j) += p.pcovs(l, i, j, k);
          cnt(a, b, j) += 1;
        }
  }
  for (int32_t j = 0; j <= kr; ++j)
    for (int32_t b = 1; b <= m; ++b)
      for (int32_t a = 1; a <= m; ++a)
        if (cnt(a, b, j) > 1) s(a, b, j) /= cnt(a, b, j);

  std::vector<double> h, eig, vec;
  // eigenvalues (decreasing) and eigenvectors of the half-stored h of order
  // n; those of a matrix in the units of the traits to working precision
  auto decompose = [&](int32_t n, bool in_units) {
    eig.assign(static_cast<size_t>(n), 0.0);
    vec.assign(static_cast<size_t>(n) * n, 0.0);
    double es = 0.0;
    int32_t ineg = 0;
    eigem(h.data(), eig.data(), numbers.zero, numbers.eigzer, es, n, vec.data(), n, ineg, in_units);
  };
  auto half = [&](int32_t n, auto value) {
    h.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t l = i; l <= n; ++l) h[static_cast<size_t>(ihmssf(i, l, n) - 1)] = value(i, l);
  };
  for (int32_t j = 0; j <= kr; ++j) {
    const int32_t n = model.kkfit(j);
    if (n < 1) continue;
    half(n, [&](int32_t i, int32_t l) { return s(l, i, j); });
    decompose(n, true);
    if (options.details) {
      std::string line = ff(j);
      for (double e : eig) line += ff_item(e);
      screen() << line << '\n';
    }
    for (int32_t i = 1; i <= n; ++i) plpool.eigall(i, j, 0) = eig[static_cast<size_t>(i - 1)];
  }

  const double u = 1.01 * p.part_small;
  std::vector<double> r1(static_cast<size_t>(m) * m);
  auto R1 = [&](int32_t i, int32_t l) -> double& { return r1[(i - 1) + static_cast<size_t>(l - 1) * m]; };
  for (int32_t j = 0; j <= kr; ++j) {
    const int32_t n = model.kkfit(j);
    if (n < 1) continue;
    // a variance that is not positive cannot scale the correlations (nor
    // start a matrix of the pooling likelihood)
    for (int32_t i = 1; i <= n; ++i)
      if (!(s(i, i, j) > 0.0)) {
        const std::string tr = model.trait.allocated() && i <= model.trait.ubound() ? rtrim(model.trait(i)) : "";
        errl(1, ff("POOL: average of the part estimates of a variance is not positive"));
        errl(2, ff(" ... covariance matrix", j, "  \"", rtrim(model.krandom(j)), "\"  trait", i, "  \"", tr, "\""));
        errl(3, ff(" ... average variance =", s(i, i, j), "  from", cnt(i, i, j), " part estimates"));
        write_errlines(1, 3, true);
      }
    half(n, [&](int32_t i, int32_t l) { return l == i ? 1.0 : s(l, i, j) / std::sqrt(s(i, i, j) * s(l, l, j)); });
    decompose(n, false);
    if (eig.back() < u) {
      for (double& e : eig) e = std::max(e, u);
      eigen_rebuild(n, vec.data(), eig.data(), r1.data(), m);
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t l = i + 1; l <= n; ++l)
          s(l, i, j) = R1(l, i) / std::sqrt(R1(i, i) * R1(l, l)) * std::sqrt(s(l, l, j) * s(i, i, j));
    }
    // the starting matrix in model.cov: the upper triangle by rows, or the
    // variances of a diagonal matrix
    const bool diag = model.diagonal.allocated() && model.diagonal(j);
    int32_t pos = 0;
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t l = i; l <= (diag ? i : n); ++l) model.cov(++pos, j) = s(l, i, j);
  }
}

}  // namespace tvn
