// Penalty terms of one evaluation against central finite differences: the
// value, gradient and average-information terms that the likelihood stages
// take at a point, and a small model whose covariance matrices come from
// the covariance stage with their derivative matrices.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/packed.h"
#include "covariance/covariance.h"
#include "covariance/param_fixture.h"
#include "pen_fixture.h"

namespace tvn::test {

// Penalty term P(theta), its gradient g and AI terms H at a point, and the
// same again at shifted points.
struct Terms {
  double value = 0;
  std::vector<double> grad, ai;
};
using evaluate_t = std::function<Terms(const std::vector<double>& theta)>;

// Every analytic term against central differences; h the step.
inline void expect_finite_differences(const evaluate_t& eval, const std::vector<double>& theta, double h) {
  const int32_t n = static_cast<int32_t>(theta.size());
  const Terms at = eval(theta);
  double largest = 0;
  for (double g : at.grad) largest = std::max(largest, std::abs(g));
  EXPECT_GT(largest, 1e-3) << "a case with no gradient proves nothing";
  for (int32_t q = 1; q <= n; ++q) {
    std::vector<double> up = theta, dn = theta;
    up[q - 1] += h;
    dn[q - 1] -= h;
    const Terms a = eval(up), b = eval(dn);
    const double fd = (a.value - b.value) / (2 * h);
    const double g = at.grad[q - 1];
    EXPECT_NEAR(g, fd, 1e-6 * std::max(1.0, std::abs(g))) << "gradient " << q;
    for (int32_t p = 1; p <= n; ++p) {
      const double d2 = (a.grad[p - 1] - b.grad[p - 1]) / (2 * h);
      const double ai = at.ai[ihmssf(p, q, n) - 1];
      EXPECT_NEAR(ai, d2, 1e-6 * std::max(1.0, std::abs(ai))) << "AI " << p << "," << q;
    }
  }
}

// What the likelihood stages do at one point: the penalty of the
// evaluation, then the gradient and AI terms it leaves.
inline Terms penalty_terms(double* x, int32_t q, const pensource_t& src) {
  Terms t;
  bool invalid = true;
  add_penalty(penalties, penpac, x, 1, q, t.value, invalid, src);
  EXPECT_FALSE(invalid);
  const int32_t n = estimates.nparm;
  t.grad.assign(n, 0.0);
  t.ai.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  add_pen4der1(penalties, penpac, t.grad.data());
  add_pen4der2(penalties, penpac, randomvars, t.ai.data());
  return t;
}

class CovarmDerivs : public ParamFixture {
 protected:
  // The parameter vector of the model set up, in the form given ("Variance",
  // "Cholesky" or "Cholesky, log diagonals"), for a penalised analysis.
  void parameterise(const std::string& form, int32_t nparm) {
    options.penalize = true;
    penalties.no_canon = true;
    if (form != "Variance") options.principal = options.daredevil = true;
    if (form == "Cholesky, log diagonals") estimates.logdiagonals.fill(1);
    covs2parvec(true);
    ASSERT_EQ(estimates.para_form(1), form.substr(0, 8));
    ASSERT_EQ(estimates.nparm, nparm);
  }
  // residual and random effect 1 of order 2 (pivoted factors), random effect 2
  // of order 1; the matrices of the penalised set get the penalty (the
  // covariance-matrix penalty, or kind)
  void model_for(const std::string& form, bool kldiv, const std::vector<int32_t>& penalised,
                 const std::vector<double>& g1 = {0.8, 0.3, 1.2}, const char* kind = "COVARM") {
    setup(2, {{1.5, 0.5, 2.0}, g1, {0.6}}, {2, 2, 1});
    combis({{1, 1}});
    parameterise(form, 7);
    penalties.penchoice = kind;
    penalties.kulleib = kldiv;
    penalties.ptune = 0.7;  // q = 2: ptune * penscale = 0.35
    penalties.iirndpen.alloc_b(Bounds{0, 2});
    for (int32_t k : penalised) penalties.iirndpen(k) = ++penalties.nmatpen;
    penalties.pentarget.alloc(2, 2);
    const bool correl = std::string(kind) == "CORREL";
    const double t[2][2] = {{correl ? 1.0 : 1.1, 0.3}, {0.3, correl ? 1.0 : 0.9}};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) penalties.pentarget(i + 1, j + 1) = t[i][j];
    alloc_penalty_arrays(penalties, penpac);
  }
  // "Variance": the derivatives are on the covariance scale, so theta holds
  // the covariance elements (upper triangles by rows) and the matrices are
  // handed out as their Cholesky factors.
  static pensource_t element_source(const std::vector<double>& theta) {
    std::vector<std::vector<double>> covs(numbers.krand + 1);
    size_t p = 0;
    for (int32_t k = 0; k <= numbers.krand; ++k)
      for (int32_t e = 1; e <= model.kkfit(k) * (model.kkfit(k) + 1) / 2; ++e) covs[k].push_back(theta[p++]);
    return matrices_source(covs);
  }
  // The parameters at the start: the covariance elements of every matrix in
  // the order of the derivatives, or the parameter vector.
  static std::vector<double> start(bool elements) {
    std::vector<double> theta(estimates.nparm);
    for (int32_t p = 1; p <= estimates.nparm; ++p) theta[p - 1] = estimates.parvec(p);
    if (!elements) return theta;
    int32_t p = 0;
    for (int32_t k = 0; k <= numbers.krand; ++k)
      for (int32_t e = 1; e <= model.kkfit(k) * (model.kkfit(k) + 1) / 2; ++e) theta[p++] = model.cov(e, k);
    return theta;
  }
  // The derivative matrices of the covariance inverses at theta, as an
  // evaluation with derivatives leaves them; the source of its matrices.
  pensource_t derivative_matrices(std::vector<double>& x, bool elements) {
    const pensource_t src = elements ? element_source(x) : parvec_source();
    int32_t kcurr = 0;
    bool fail = true, ifail = true;
    g_inverse_detail::g_inverse_with(randomvars, x.data(), estimates.nparm, 1, kcurr, fail, src.covs);
    rinverse_detail::rinverse_with(residualvars, x.data(), estimates.nparm, 1, ifail, src.covs, src.tores);
    EXPECT_FALSE(fail || ifail);
    return src;
  }
  Terms at(const std::vector<double>& theta, bool elements) {
    std::vector<double> x = theta;
    const pensource_t src = derivative_matrices(x, elements);
    return penalty_terms(x.data(), model.kkfit(1), src);
  }
};

}  // namespace tvn::test
