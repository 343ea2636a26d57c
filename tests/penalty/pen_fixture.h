// Penalised evaluations on small hand-made cases: canonical eigenvalues as
// parameters, or covariance matrices (symmetric, "Original") handed out in
// place of the parameter vector.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/records.h"
#include "penalty/penalty.h"
#include "support/dense.h"
#include "support/pen_source.h"
#include "support/tvn_test.h"

namespace tvn::test {

class PenFixture : public TvnTest {
 protected:
  // ---- canonical eigenvalues: x = npreres leading parameters, the m scaled
  // eigenvalues, then T (identity) by columns
  void canon(int32_t m, int32_t npreres, const char* kind, const char* pen_form, const char* can_form) {
    numbers.mfit = m;
    numbers.krand = 1;
    estimates.para_form.alloc_b(Bounds{0, 1});
    estimates.para_form.fill("CanonDec");
    estimates.npreres = npreres;
    estimates.nparm = npreres + m + m * m;
    penalties.penchoice = kind;
    penalties.pen_form = pen_form;
    penalties.can_form = can_form;
    options.penalize = true;
  }
  static double to_scale(const std::string& f, double l) {
    return f == "LOGARITH" ? std::log(l) : f == "LOGISTIC" ? std::log(l / (1 - l)) : l;
  }
  std::vector<double> canon_x(const std::vector<double>& lambda) const {
    const int32_t m = numbers.mfit, p0 = estimates.npreres;
    std::vector<double> x(estimates.nparm, 0.0);
    for (int32_t i = 0; i < m; ++i) x[p0 + i] = to_scale(penalties.can_form, lambda[i]);
    for (int32_t i = 0; i < m; ++i) x[p0 + m + i * m + i] = 1.0;
    return x;
  }

  // ---- matrices handed out: model of krand random effects of the given
  // orders (0 the residual), all "Original"
  void matrices(const std::vector<int32_t>& orders, const char* kind, double ptune) {
    const int32_t kr = static_cast<int32_t>(orders.size()) - 1;
    int32_t mfit = 0;
    for (int32_t q : orders) mfit = std::max(mfit, q);
    numbers.krand = kr;
    numbers.mfit = mfit;
    model.kkfit.alloc_b(Bounds{0, kr});
    model.krfit.alloc_b(Bounds{0, kr});
    for (int32_t k = 0; k <= kr; ++k) model.kkfit(k) = model.krfit(k) = orders[k];
    estimates.para_form.alloc_b(Bounds{0, kr});
    estimates.para_form.fill("Original");
    penalties.penchoice = kind;
    penalties.ptune = ptune;
    penalties.iirndpen.alloc_b(Bounds{0, kr});
    options.penalize = true;
  }
  void penalise(int32_t k) { penalties.iirndpen(k) = ++penalties.nmatpen; }
  void target(const Dense& t) {
    const int32_t m = numbers.mfit;
    penalties.pentarget.alloc(m, m);
    for (int i = 1; i <= t.rows(); ++i)
      for (int j = 1; j <= t.cols(); ++j) penalties.pentarget(i, j) = t(i, j);
  }
  void give(int32_t k, const Dense& m) { mats_[k] = m; }
  pensource_t source() {
    std::vector<std::vector<double>> covs(mats_.empty() ? 0 : mats_.rbegin()->first + 1);
    for (const auto& [k, m] : mats_)
      for (int i = 1; i <= m.rows(); ++i)
        for (int j = i; j <= m.cols(); ++j) covs[k].push_back(m(i, j));
    return matrices_source(covs);
  }
  // Raw value of the penalty routine of the kind set, at the matrices given.
  double value(bool& invalid) {
    double pen = 0.0;
    const std::string k = penalties.penchoice;
    if (k == "CANEIG") can1_penalise(penalties, pen, x_.data(), invalid, source());
    else iwish_penalise(penalties, pen, x_.data(), invalid, source());
    return pen;
  }
  double value() {
    bool invalid = true;
    const double v = value(invalid);
    EXPECT_FALSE(invalid);
    return v;
  }
  // The amount the evaluation adds to -2 log L; q = 1st random effect's order.
  double added(std::vector<double>& x, int32_t q, int32_t iopt = 1) {
    double m2 = 0.0;
    bool invalid = true;
    add_penalty(penalties, penpac, x.data(), iopt, q, m2, invalid, source());
    EXPECT_FALSE(invalid);
    return m2;
  }

  std::map<int32_t, Dense> mats_;
  std::vector<double> x_ = std::vector<double>(64, 0.0);
};

}  // namespace tvn::test
