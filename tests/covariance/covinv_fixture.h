// Shared set-up for the covariance-inverse tests: the model and parameter
// bookkeeping of a few small covariance matrices, and a matrix source that
// hands out given matrices in place of the parameter vector.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/fixparameters.h"
#include "common/model.h"
#include "common/numbers.h"
#include "covariance/covinv.h"
#include "support/builders.h"
#include "support/dense.h"
#include "support/tvn_test.h"

namespace tvn::test {

// Covariance matrices 0..nmat-1 (0 the residual) with their model entries.
class CovFixture : public TvnTest {
 protected:
  // Matrix that the source returns for k (row-major, order kkfit(k)),
  // per residual step s for k = 0.
  void give(int32_t k, const Dense& m, int32_t step = 1) { mats_[{k, step}] = m; }
  int32_t nparams(int32_t k) const {
    const int32_t q = model.kkfit(k), r = model.krfit(k);
    return model.diagonal(k) ? r : r * (2 * q - r + 1) / 2;
  }
  std::map<int32_t, bool> invalid_;  // matrices reported invalid
  covsource_t source() {
    return [this](double*, int32_t k, int32_t& ipos, int32_t n, double* cov, bool& invalid) {
      const int32_t step = k == 0 ? std::max(estimates.mestep, 1) : 1;
      const auto m = mats_.at({k, step}).colmajor(n);
      std::copy(m.begin(), m.end(), cov);
      ipos += nparams(k);
      invalid = invalid_.count(k) > 0;
    };
  }
  // The residual from the source's result: L L' in the factor forms.
  resvarsource_t tores() {
    return [](int32_t n, double* s) {
      const std::string& f = estimates.para_form(0);
      if (f == "Original" || f == "CanonDec") return;
      std::vector<double> l(s, s + static_cast<size_t>(n) * n);
      for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < n; ++i) {
          double v = 0;
          for (int32_t c = 0; c < n; ++c) v += l[i + c * n] * l[j + c * n];
          s[i + j * n] = v;
        }
    };
  }
  std::map<std::pair<int32_t, int32_t>, Dense> mats_;
  double x_[1] = {0};
};

}  // namespace tvn::test
