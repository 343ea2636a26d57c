// What a dense stand-in for the likelihood leaves behind, as the likelihood
// stage does: a better point becomes the best point (with "BestPoint"), and
// the gradient of the last evaluation with derivative matrices goes into
// derivs with its norm.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/records.h"
#include "covariance/param.h"
#include "support/dense_reml.h"

namespace tvn::test {

inline void keep_if_best(double logl, const double* x, int32_t n) {
  if (!(logl > estimates.xbest)) return;
  estimates.xbest = logl;
  for (int32_t p = 1; p <= n; ++p) estimates.parbest(p) = x[p - 1];
  writebestpoint(0, 0);
  likelihoods.improved = true;
}

inline void put_gradient(const dense_reml_t& last) {
  double s = 0;
  for (size_t c = 0; c < last.devl1.size(); ++c) {
    derivs.devl1(static_cast<int64_t>(c) + 1) = last.devl1[c];
    s += last.devl1[c] * last.devl1[c];
  }
  derivs.lnorm = std::sqrt(s);
}

}  // namespace tvn::test
