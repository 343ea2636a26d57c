// Beta penalties on correlations and partial autocorrelations: gradient and
// average-information terms against central finite differences over every
// parameter, towards zero and towards the phenotypic values, and the known
// values of the priors.
#include <cmath>
#include <string>
#include <vector>

#include "pen_derivs.h"
#include "penalty/corrchain.h"
#include "penalty/penwork.h"

namespace tvn::test {
namespace {

class BetaPenalties : public CovarmDerivs {
 protected:
  // three traits: residual and random effect 1 of order 3, random effect 2
  // fitted for traits 1 and 3; the matrices of the penalised set get the
  // prior of the kind, with the effective sample sizes 6, 9, 5
  void three_traits(const std::string& form, const char* kind, bool target, const std::vector<int32_t>& penalised,
                    const std::vector<double>& g2 = {0.7, 0.25, 0.8}) {
    setup(3, {{2.0, 0.6, 0.3, 1.5, 0.4, 1.8}, {1.0, 0.5, 0.2, 1.4, -0.3, 0.9}, g2}, {3, 3, 2});
    combis({{1, 1, 1}});
    model.kqrun.alloc_b(Bounds{1, 6}, Bounds{0, 4});
    model.kqrun(1, 2) = 1;
    model.kqrun(2, 2) = 3;
    parameterise(form, 15);
    penalties.penchoice = kind;
    penpac.pacpac = true;
    penpac.make_target = target;
    penpac.xness.alloc_b(Bounds{0, 2});
    penpac.xness(0) = 6;
    penpac.xness(1) = 9;
    penpac.xness(2) = 5;
    penalties.iirndpen.alloc_b(Bounds{0, 2});
    for (int32_t k : penalised) penalties.iirndpen(k) = ++penalties.nmatpen;
    penalties.ptune = 9;
    alloc_penalty_arrays(penalties, penpac);
  }
};

TEST_F(BetaPenalties, GradientAndCurvatureOverEveryParameter) {
  struct Case {
    const char* kind;
    const char* form;
    bool target;
    std::vector<int32_t> penalised;
    std::vector<double> g2;
  };
  const std::vector<double> g2 = {0.7, 0.25, 0.8};
  // random effect 2 with a correlation of 0.995: used as 0.99 towards the target
  const std::vector<double> close = {0.7, 0.995 * std::sqrt(0.7 * 0.8), 0.8};
  const Case cases[] = {
      {"KORREL", "Variance", true, {1, 2}, g2},
      {"PACPAC", "Variance", true, {1, 2}, g2},
      {"PACPAC", "Cholesky, log diagonals", true, {0}, g2},
      {"KORREL", "Cholesky, log diagonals", true, {0, 1}, g2},
      {"PACPAC", "Variance", false, {0, 1, 2}, g2},
      {"KORREL", "Cholesky", false, {1}, g2},
      {"PACPAC", "Cholesky", true, {1}, g2},
      {"KORREL", "Variance", true, {2}, close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.form + (c.target ? " towards the phenotypic values" : " towards 0") +
                 ", matrices " + std::to_string(c.penalised[0]) + ".." + std::to_string(c.penalised.back()));
    reset_records();
    three_traits(c.form, c.kind, c.target, c.penalised, c.g2);
    const bool elements = std::string(c.form) == "Variance";
    const std::vector<double> theta = start(elements);
    expect_finite_differences([&](const std::vector<double>& t) { return at(t, elements); }, theta, 1e-5);
    // the residual's parameters: through the target only, unless penalised
    const Terms t = at(theta, elements);
    double residual = 0;
    for (int32_t p = 1; p <= 6; ++p) residual = std::max(residual, std::abs(t.grad[p - 1]));
    if (c.target) {
      EXPECT_GT(residual, 1e-3);
    } else if (c.penalised[0] != 0) {
      EXPECT_EQ(residual, 0.0);
    }
  }
}

TEST_F(BetaPenalties, EachMatrixTowardsItsOwnTarget) {
  // effect 1 towards the phenotypic values, effect 2 towards 0: effect 2
  // alone adds the symmetric prior of its one correlation
  three_traits("Variance", "KORREL", true, {2});
  penpac.phentarg.alloc_b(Bounds{0, 2});
  penpac.phentarg(1) = true;
  std::vector<double> theta = start(true);
  const Terms t = at(theta, true);
  const double r = 0.25 / std::sqrt(0.7 * 0.8), c = 1.5;
  EXPECT_NEAR(t.value, 4 * std::log(2.0) - std::lgamma(5.0) + 2 * std::lgamma(2.5) - c * std::log(1 - r * r),
              1e-12);
  for (int32_t p = 1; p <= 12; ++p) EXPECT_EQ(t.grad[p - 1], 0.0) << p;
  expect_finite_differences([&](const std::vector<double>& x) { return at(x, true); }, theta, 1e-5);
  // the same amount from the matrices alone, as a dense penalised objective takes it
  std::vector<std::vector<double>> covs(3);
  for (int32_t k = 0, p = 0; k <= 2; ++k)
    for (int32_t e = 0; e < model.kkfit(k) * (model.kkfit(k) + 1) / 2; ++e) covs[k].push_back(theta[p++]);
  bool invalid = true;
  EXPECT_NEAR(penalty_term(covs, 3, invalid), t.value, 1e-13);
  EXPECT_FALSE(invalid);
}

TEST_F(BetaPenalties, KnownValues) {
  const double ln2 = std::log(2.0);
  // an effective sample size of 2 is the uniform prior: (q(q-1)/2) ln 2,
  // with or without a target, and no derivatives
  for (const char* kind : {"KORREL", "PACPAC"})
    for (bool target : {false, true}) {
      SCOPED_TRACE(std::string(kind) + (target ? " target" : ""));
      reset_records();
      three_traits("Variance", kind, target, {1});
      penpac.xness(1) = 2;
      const Terms t = at(start(true), true);
      EXPECT_NEAR(t.value, 3 * ln2, 1e-14);
      for (double g : t.grad) EXPECT_EQ(g, 0.0);
      for (double h : t.ai) EXPECT_EQ(h, 0.0);
    }
  // without target and uncorrelated traits: the constant of the prior, no gradient
  for (const char* kind : {"KORREL", "PACPAC"}) {
    SCOPED_TRACE(kind);
    reset_records();
    three_traits("Variance", kind, false, {1});
    std::vector<double> theta = start(true);
    theta[7] = theta[8] = theta[10] = 0;  // effect 1 diagonal
    const Terms t = at(theta, true);
    EXPECT_NEAR(t.value, 3 * (8 * ln2 - std::lgamma(9.0) + 2 * std::lgamma(4.5)), 1e-12);
    for (double g : t.grad) EXPECT_NEAR(g, 0.0, 1e-14);
  }
  // a value asked for alone: no derivatives left from the call before
  double pen = 0;
  bool invalid = true;
  std::vector<double> x = start(true);
  const pensource_t src = derivative_matrices(x, true);
  pac_penalise(penalties, penpac, randomvars, 1, pen, x.data(), invalid, src);
  EXPECT_NE(penpac.d1pen(7), 0.0);
  double again = 0;
  pac_penalise(penalties, penpac, randomvars, 0, again, x.data(), invalid, src);
  EXPECT_EQ(again, pen);
  for (double d : penpac.d1pen.vec()) EXPECT_EQ(d, 0.0);
  for (double d : penpac.d2pen.vec()) EXPECT_EQ(d, 0.0);
}

TEST_F(BetaPenalties, TargetAndCorrelationBeyondTheBoundAreUsedAtIt) {
  // P = R + G with corr(P) = 0.995 and corr(G) = -0.999: the prior at
  // tau = 0.99 and rho = -0.99, which then do not move
  const double v = 0.002, r = 0.995 * (1 + v) + 0.999 * v;
  setup(2, {{1, 0.5, 1}, {1, 0.2, 1}}, {2, 2});
  combis({{1, 1}});
  parameterise("Variance", 6);
  penalties.penchoice = "KORREL";
  penpac.pacpac = penpac.make_target = true;
  penpac.xness.alloc_b(Bounds{0, 1});
  penpac.xness.fill(10);
  penalties.iirndpen.alloc_b(Bounds{0, 1});
  penalties.iirndpen(1) = penalties.nmatpen = 1;
  alloc_penalty_arrays(penalties, penpac);
  const Terms t = at({1, r, 1, v, -0.999 * v, v}, true);
  EXPECT_NEAR(penpac.ppac(2, 1, -1), 0.995, 1e-12);
  EXPECT_NEAR(penpac.ppac(2, 1, 1), -0.999, 1e-12);
  const double c = 4, tau = 0.99, rho = -0.99, a = 1 + c * (1 + tau), b = 1 + c * (1 - tau);
  EXPECT_NEAR(t.value,
              9 * std::log(2.0) - std::lgamma(10.0) - c * (1 + tau) * std::log(1 + rho) -
                  c * (1 - tau) * std::log(1 - rho) + std::lgamma(a) + std::lgamma(b),
              1e-10);
  for (double g : t.grad) EXPECT_EQ(g, 0.0);
  for (double h : t.ai) EXPECT_EQ(h, 0.0);
}

TEST_F(BetaPenalties, WhatCannotBeEvaluated) {
  three_traits("Variance", "PACPAC", false, {1});
  std::vector<double> theta = start(true);
  double pen = 0;
  bool invalid = false;
  // a penalised matrix that is not positive definite: an invalid point
  theta[7] = 5;
  std::vector<double> x = theta;
  pac_penalise(penalties, penpac, randomvars, 0, pen, x.data(), invalid, element_source(theta));
  EXPECT_TRUE(invalid);
  // no phenotypic matrix of the traits from a matrix of two effects
  reset_records();
  three_traits("Variance", "KORREL", true, {1});
  model.ksigam.alloc(4);
  model.ksigam(2) = true;
  theta = start(true);
  EXPECT_STOP(pac_penalise(penalties, penpac, randomvars, 0, pen, theta.data(), invalid, element_source(theta)),
              "PAC target: cannot calculate phenotypic cov");
}

using BetaChain = TvnTest;

TEST_F(BetaChain, EveryVarianceIsCheckedBeforeItsRoot) {
  // two negative variances, or one of a matrix of order 1, have no root
  struct Case {
    int32_t n;
    std::vector<double> sig;
  };
  const Case cases[] = {{2, {-1, 0.5, 0.5, -4}}, {1, {-2}}, {2, {1, 0, 0, 1e-9}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig[0]);
    reset_records();
    clear_screen();
    numbers.mfit = c.n;
    estimates.nparm = 1;
    penalties_t pn;
    penpac_t pp;
    pen::ensure_chain(pn, pp);
    const sigderivs_t none{[](int32_t, double*) {}, [](int32_t, int32_t, bool& z, double*) { z = true; }};
    EXPECT_STOP(stdevs(pn, pp, none, 0, c.n, 1, 0, c.sig.data()), "Variance zero or negative?");
    EXPECT_NE(screen_text().find("\"COV2COR\": Error calculating correlation matrix"), std::string::npos);
  }
}

}  // namespace
}  // namespace tvn::test
