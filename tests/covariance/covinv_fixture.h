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
#include "support/tvn_test.h"

namespace tvn::test {

using dmat = std::vector<std::vector<double>>;  // row-major hand matrices

inline std::vector<double> colmajor(const dmat& a, int32_t ld) {
  std::vector<double> m(static_cast<size_t>(ld) * ld, 0.0);
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[i].size(); ++j) m[i + j * ld] = a[i][j];
  return m;
}

inline dmat matmul_t(const dmat& l) {  // L L'
  const size_t n = l.size();
  dmat s(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      for (size_t k = 0; k < n; ++k) s[i][j] += l[i][k] * l[j][k];
  return s;
}

inline dmat cholesky_of(const dmat& a) {
  const size_t n = a.size();
  dmat l(n, std::vector<double>(n, 0.0));
  for (size_t j = 0; j < n; ++j) {
    double s = a[j][j];
    for (size_t c = 0; c < j; ++c) s -= l[j][c] * l[j][c];
    l[j][j] = std::sqrt(s);
    for (size_t i = j + 1; i < n; ++i) {
      double t = a[i][j];
      for (size_t c = 0; c < j; ++c) t -= l[i][c] * l[j][c];
      l[i][j] = t / l[j][j];
    }
  }
  return l;
}

// Covariance matrices 0..nmat-1 (0 the residual) with their model entries.
class CovFixture : public TvnTest {
 protected:
  void setup_model(int32_t krand, int32_t mfit, int32_t nq) {
    numbers.krand = krand;
    numbers.mfit = mfit;
    numbers.nq = nq;
    model.anal_type = nq > 1 ? 2 : 1;
    model.kovrnd.alloc(std::max(krand, 1));
    model.kovrnd.fill("NRM");
    model.kkfit.alloc_b(Bounds{0, krand});
    model.krfit.alloc_b(Bounds{0, krand});
    model.diagonal.alloc_b(Bounds{0, krand});
    model.identity.alloc_b(Bounds{0, krand});
    model.kqrun.alloc_b(Bounds{1, 2 * std::max(nq, mfit)}, Bounds{0, krand});
    fixparameters.fixedrand.alloc_b(Bounds{0, krand});
    estimates.para_form.alloc_b(Bounds{0, krand});
    estimates.para_form.fill("Original");
    estimates.logdiagonals.alloc_b(Bounds{0, krand});
    estimates.index.alloc_b(Bounds{1, 4 * mfit}, Bounds{0, krand});
    for (int32_t k = 0; k <= krand; ++k)
      for (int32_t i = 1; i <= 4 * mfit; ++i) estimates.index(i, k) = (i - 1) % mfit + 1;
  }
  void set_order(int32_t k, int32_t n, int32_t r = -1) {
    model.kkfit(k) = n;
    model.krfit(k) = r < 0 ? n : r;
    for (int32_t i = 1; i <= n; ++i) model.kqrun(i, k) = i;
  }
  // Matrix that the source returns for k (row-major, order kkfit(k)),
  // per residual step s for k = 0.
  void give(int32_t k, const dmat& m, int32_t step = 1) { mats_[{k, step}] = m; }
  int32_t nparams(int32_t k) const {
    const int32_t q = model.kkfit(k), r = model.krfit(k);
    return model.diagonal(k) ? r : r * (2 * q - r + 1) / 2;
  }
  std::map<int32_t, bool> invalid_;  // matrices reported invalid
  covsource_t source() {
    return [this](double*, int32_t k, int32_t& ipos, int32_t n, double* cov, bool& invalid) {
      const int32_t step = k == 0 ? std::max(estimates.mestep, 1) : 1;
      const auto m = colmajor(mats_.at({k, step}), n);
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
  std::map<std::pair<int32_t, int32_t>, dmat> mats_;
  double x_[1] = {0};
};

}  // namespace tvn::test
