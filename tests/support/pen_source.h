// Covariance matrices handed to the penalty routines in place of the
// parameter vector, and the penalty that penalised REML adds to -2 log L at
// them: with the dense REML reference (support/dense_reml.h) on the same
// matrices this gives the penalised objective,
//   dense_reml(model, covs).m2logl + penalty_term(covs, q).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/model.h"
#include "common/penalties.h"
#include "penalty/penalty.h"


namespace tvn::test {

// covs[k]: the upper triangle by rows of matrix k (0 the residual), of the
// order model.kkfit(k). Given out as parvec2covs gives it in the form of the
// matrix: its lower Cholesky factor in "Variance" and "Cholesky", itself in
// "Original"; the parameter position advances by the elements of the matrix.
inline pensource_t matrices_source(std::vector<std::vector<double>> covs) {
  pensource_t s;
  s.covs = [covs](double*, int32_t k, int32_t& ipos, int32_t n, double* cov, bool& invalid) {
    const std::vector<double>& u = covs.at(static_cast<size_t>(k));
    int32_t q = 0;
    while (q * (q + 1) / 2 < static_cast<int32_t>(u.size())) ++q;
    std::vector<double> a(static_cast<size_t>(n) * n, 0.0);
    int32_t p = 0;
    for (int32_t i = 0; i < q; ++i)
      for (int32_t j = i; j < q; ++j) a[i + j * n] = a[j + i * n] = u[p++];
    std::fill(cov, cov + static_cast<size_t>(n) * n, 0.0);
    invalid = false;
    const std::string& form = estimates.para_form(k);
    if (form != "Variance" && form != "Cholesky") {
      std::copy(a.begin(), a.end(), cov);
    } else {
      for (int32_t j = 0; j < q; ++j) {
        double d = a[j + j * n];
        for (int32_t c = 0; c < j; ++c) d -= cov[j + c * n] * cov[j + c * n];
        if (!(d > 0)) {
          invalid = true;
          return;
        }
        cov[j + j * n] = std::sqrt(d);
        for (int32_t i = j + 1; i < q; ++i) {
          double v = a[i + j * n];
          for (int32_t c = 0; c < j; ++c) v -= cov[i + c * n] * cov[j + c * n];
          cov[i + j * n] = v / cov[j + j * n];
        }
      }
    }
    ipos += p;
  };
  // the residual from the factor, as chol2resvar forms it
  s.tores = [](int32_t n, double* c) {
    std::vector<double> m(c, c + static_cast<size_t>(n) * n);
    pen::effect_matrix(0, n, m);
    std::copy(m.begin(), m.end(), c);
  };
  return s;
}

// What one penalised evaluation at these matrices adds to -2 log L (q the
// order of the first random effect); invalid for a matrix that is not
// positive definite. A value-only evaluation: the penalties that form
// derivatives would need the derivative matrices of the point.
inline double penalty_term(const std::vector<std::vector<double>>& covs, int32_t q, bool& invalid) {
  double m2 = 0.0;
  std::vector<double> x(static_cast<size_t>(std::max(estimates.nparm, 1)), 0.0);
  add_penalty(penalties, penpac, x.data(), 0, q, m2, invalid, matrices_source(covs));
  return m2;
}

}  // namespace tvn::test
