// Covariance matrices of a small model given as upper triangles by rows, the
// parameter vector made from them, and the matrices made back from it.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/packed.h"
#include "common/records.h"
#include "covariance/covariance.h"
#include "covariance/param.h"
#include "support/tvn_test.h"

namespace tvn::test {

class ParamFixture : public TvnTest {
 protected:
  // residual and random effects given as full upper triangles by rows;
  // an empty vector with order q > 0 in diag marks a diagonal matrix
  void setup(int32_t nq, const std::vector<std::vector<double>>& mats, const std::vector<int32_t>& orders,
             const std::vector<bool>& diag = {}) {
    const int32_t kr = static_cast<int32_t>(mats.size()) - 1;
    numbers.nq = nq;
    numbers.krand = kr;
    model.anal_type = nq > 1 ? 2 : 1;
    model.kkfit.alloc_b(Bounds{0, kr});
    model.krfit.alloc_b(Bounds{0, kr});
    model.diagonal.alloc_b(Bounds{0, kr});
    model.diagon1.alloc_b(Bounds{0, kr});
    model.identity.alloc_b(Bounds{0, kr});
    model.krandom.alloc_b(Bounds{0, kr});
    model.kovrnd.alloc(std::max(kr, 1));
    model.kovrnd.fill("NRM");
    model.cov.alloc_b(Bounds{1, 40}, Bounds{0, kr});
    numbers.mxobs.alloc(nq);
    numbers.mxobs.fill(1);
    combinations.pairs.alloc(nq, nq);
    combinations.pairs.fill(10);
    estimates.logdiagonals.alloc_b(Bounds{0, kr});
    estimates.change2logs.alloc_b(Bounds{0, kr});
    for (int32_t k = 0; k <= kr; ++k) {
      model.kkfit(k) = model.krfit(k) = orders[k];
      model.diagonal(k) = !diag.empty() && diag[k];
      for (size_t p = 0; p < mats[k].size(); ++p) model.cov(static_cast<int64_t>(p) + 1, k) = mats[k][p];
    }
    options.emalgorithm = false;  // "Variance" unless asked otherwise
  }
  // Trait combinations: records per trait of each, 3 subjects each.
  void combis(const std::vector<std::vector<int32_t>>& c) {
    const int32_t nq = numbers.nq, nc = static_cast<int32_t>(c.size());
    combinations.ncombi = nc;
    combinations.nqcombi.alloc(nq, nc);
    combinations.nncombi.alloc(nc);
    combinations.nncombi.fill(3);
    numbers.mobs = 1;
    for (int32_t h = 1; h <= nc; ++h) {
      int32_t nn = 0;
      for (int32_t t = 1; t <= nq; ++t) nn += combinations.nqcombi(t, h) = c[h - 1][t - 1];
      numbers.mobs = std::max(numbers.mobs, nn);
    }
    numbers.mobx = numbers.mobs;
  }
  // full n x n covariance matrix k from the parameter vector (x, else
  // estimates.parvec)
  std::vector<double> back(int32_t k, int32_t& ipos, bool& invalid, double* x = nullptr) {
    const int32_t m = numbers.mfit;
    std::vector<double> c(static_cast<size_t>(m) * m);
    parvec2covs(x ? x : &estimates.parvec(1), k, ipos, m, c.data(), invalid);
    const auto& f = estimates.para_form(k);
    if (k == 0) chol2resvar(m, c.data());
    else if (f == "Variance" || f == "Cholesky") {
      std::vector<double> l = c;
      for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j < m; ++j) {
          double z = 0;
          for (int32_t t = 0; t < m; ++t) z += l[t * m + i] * l[t * m + j];
          c[j * m + i] = z;
        }
    }
    return c;
  }
  void expect_same(int32_t k, const std::vector<double>& c, int32_t q, double tol = 1e-10) {
    const int32_t m = numbers.mfit;
    for (int32_t i = 1; i <= q; ++i)
      for (int32_t j = i; j <= q; ++j)
        EXPECT_NEAR(c[(j - 1) * m + i - 1], model.cov(ihmssf(i, j, q), k), tol) << k << " " << i << j;
  }
};

}  // namespace tvn::test
