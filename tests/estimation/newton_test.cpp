// Newton step of AI-REML: the ridge factor, the five treatments of the AI
// matrix, the bound on the predicted change, parameters left out, equal
// parameters, the repairs of new estimates, and the refused or unusable
// cases.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/packed.h"
#include "common/records.h"
#include "estimation/aireml.h"
#include "estimation/likefns.h"
#include "estimation/newton.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

class NewtonTest : public test::TvnTest {
 protected:
  int calls = 0;
  double tau = 0, alpha = 0, slope = 0, logl = 0;

  // n parameters at x with AI matrix h (upper triangle by rows) and
  // gradient g; the pivot check sets the free parameters
  void problem(const std::vector<double>& h, const std::vector<double>& g, const std::vector<double>& x) {
    const int32_t n = static_cast<int32_t>(g.size());
    numbers.krand = 0;
    estimates.para_form.alloc_b(Bounds{0, 0});
    estimates.para_form(0) = "Cholesky";
    estimates.nparm = n;
    estimates.parvec.alloc(n);
    alloc_aireml(n);
    for (int32_t i = 1; i <= n; ++i) {
      estimates.parvec(i) = x[i - 1];
      derivs.der1(i) = g[i - 1];
    }
    for (size_t i = 0; i < h.size(); ++i) derivs.der2(static_cast<int64_t>(i) + 1) = h[i];
    check_hmatrix(n, derivs.der2, estimates.parvec);
    likefns.loglike = [this](double* y, int32_t m, double& m2, double& l, int32_t) {
      ++calls;
      l = 0;
      for (int32_t i = 0; i < m; ++i) l -= y[i] * y[i];
      m2 = -2 * l;
    };
  }
  void step(int32_t mode) {
    maximise.modify_chol = mode;
    tau = 0;
    eztimates(estimates.nparm, tau, alpha, slope, estimates.parvec, estimates.parnew, logl);
  }
  double s(int32_t i) const { return derivs.newtsteps(i); }
};

TEST_F(NewtonTest, RidgeFactorFromExtremeEigenvalues) {
  struct Row {
    double lmax, lmin, tau;
  } rows[] = {
      {100, -3, 0.001},            // 0.1 sqrt(zero) 100 x 0.44 = 0.00044, at least 0.001
      {100, 0.0005, 0.001},        // t above the lowest eigenvalue
      {100, 50, 0},                // well conditioned
      {1e6, 5, 0},                 // condition 2e5: t = 0.05 x 2.816, below 5
      {1e6, 0.5, 2.816},           // 0.08 sqrt(zero) 1e6 (1 - 0.2) x 0.44
      {20000, -1, 0.0176},         // 0.08 sqrt(zero) 2e4 (1 - 15000/2e4) x 0.44
  };
  for (const Row& r : rows) EXPECT_NEAR(newton_detail::set_tau(r.lmax, r.lmin), r.tau, 1e-12) << r.lmax << " " << r.lmin;
  maximise.aim_factor = true;
  maximise.ff_aimfact = 2.5;
  EXPECT_NEAR(newton_detail::set_tau(100, -3), 0.0025, 1e-15);
}

TEST_F(NewtonTest, EveryTreatmentGivesTheNewtonStepOfAGoodMatrix) {
  // H = [4 1; 1 3], g = (1, 2): H^-1 g = (1, 7) / 11
  for (int32_t mode = 0; mode <= 4; ++mode) {
    problem({4, 1, 3}, {1, 2}, {0.5, 0.5});
    step(mode);
    EXPECT_NEAR(s(1), 1.0 / 11, 1e-14) << mode;
    EXPECT_NEAR(s(2), 7.0 / 11, 1e-14) << mode;
    EXPECT_EQ(tau, 0.0) << mode;
    EXPECT_EQ(alpha, 1.0);
    EXPECT_NEAR(slope, -(1.0 / 11 + 14.0 / 11), 1e-14);
    EXPECT_NEAR(estimates.parnew(2), 0.5 + 7.0 / 11, 1e-14);
    EXPECT_NEAR(logl, -std::pow(0.5 + 1.0 / 11, 2) - std::pow(0.5 + 7.0 / 11, 2), 1e-14);
  }
}

TEST_F(NewtonTest, RidgeOfAnIndefiniteMatrix) {
  struct Row {
    double lmin, tau;
  } rows[] = {
      {-3, 3.061},                  // 0.001 moved by 1.02 x 3
      {0.0004, 0.001 - 0.95 * 0.0004},  // 0 <= lmin < t
  };
  for (const Row& r : rows) {
    problem({100, 0, r.lmin}, {1, 1}, {1, 1});
    ASSERT_EQ(derivs.nparm2, 2);
    step(2);
    EXPECT_NEAR(tau, r.tau, 1e-12);
    EXPECT_NEAR(s(1), 1 / (100 + r.tau), 1e-12);
    EXPECT_NEAR(s(2), 1 / (r.lmin + r.tau), 1e-9);
  }
}

TEST_F(NewtonTest, PredictedChangeBoundedAndParametersLeftOut) {
  // slope -5e4 halved three times
  problem({1}, {std::sqrt(5e4)}, {0});
  step(2);
  EXPECT_NEAR(slope, -6250, 1e-8);
  EXPECT_NEAR(s(1), std::sqrt(5e4) / 8, 1e-10);
  // parameter 2 (pivot 0, value 0) stays where it is
  problem({4, 0, 0, 0, 0, 1}, {4, 5, 2}, {1, 0, 1});
  ASSERT_EQ(derivs.nparm2, 2);
  step(2);
  EXPECT_DOUBLE_EQ(s(1), 1.0);
  EXPECT_EQ(s(2), 0.0);
  EXPECT_DOUBLE_EQ(s(3), 2.0);
  EXPECT_EQ(estimates.parnew(2), 0.0);
}

TEST_F(NewtonTest, EqualParametersTakeTheValueOfTheirPartner) {
  problem({2, 0, 2}, {1, 3}, {1, 1});
  estimates.allsame = true;
  estimates.kparnos.alloc(2, 2);
  estimates.kparnos(2, 1) = 2;
  estimates.kparnos(2, 2) = 1;
  step(2);
  EXPECT_DOUBLE_EQ(estimates.parnew(1), 1.5);
  EXPECT_DOUBLE_EQ(estimates.parnew(2), 1.5);
}

TEST_F(NewtonTest, IllConditionedMatrixReportedWithoutPause) {
  problem({1, 0, -150}, {1, 1}, {1, 1});
  step(2);
  EXPECT_NE(screen_text().find("Average information matrix highly ill-conditioned"), std::string::npos);
  EXPECT_NE(screen_text().find("this is dubious"), std::string::npos);
  EXPECT_EQ(screen_text().find("Programmed \"pause\""), std::string::npos);
  EXPECT_EQ(calls, 1);
}

TEST_F(NewtonTest, ZeroLowestEigenvalueStillRaisesTheRidge) {
  // no treatment, singular matrix: the ridge grows from 0 to 0.001
  problem({1, 0, 0}, {1, 1}, {1, 1});
  ASSERT_EQ(derivs.nparm2, 2);
  step(0);
  EXPECT_DOUBLE_EQ(tau, 0.001);
  EXPECT_NEAR(s(1), 1 / 1.001, 1e-12);
  EXPECT_TRUE(std::isfinite(s(2)));
}

TEST_F(NewtonTest, StepsThatAreNotNumbersFailWithoutEvaluation) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), HUGE_VAL}) {
    calls = 0;
    clear_screen();
    problem({1, 0, 1}, {bad, 1}, {1, 2});
    step(2);
    EXPECT_TRUE(std::isnan(slope));
    EXPECT_EQ(logl, -1e36);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(estimates.parnew(1), 1.0);
    EXPECT_EQ(estimates.parnew(2), 2.0);
    EXPECT_NE(screen_text().find("Newton step is not a finite number"), std::string::npos);
  }
}

TEST_F(NewtonTest, UnknownTreatmentRefused) {
  for (int32_t mode : {-1, 5}) {
    clear_screen();
    problem({1}, {1}, {1});
    EXPECT_STOP(step(mode), "invalid option for the treatment of the AI matrix");
  }
}

TEST_F(NewtonTest, RepairsOfNewEstimates) {
  auto res = [](const std::vector<double>& r) {
    numbers.krand = 0;
    model.kkfit.alloc_b(Bounds{0, 0});
    model.kkfit(0) = r.size() == 3 ? 2 : 3;
    estimates.para_form.alloc_b(Bounds{0, 0});
    estimates.para_form(0) = "Original";
    Vec<double> x(static_cast<int64_t>(r.size()));
    for (size_t i = 0; i < r.size(); ++i) x(static_cast<int64_t>(i) + 1) = r[i];
    newton_detail::damage_control(x);
    return x.vec();
  };
  // eigenvalues 3 and -1: -1 raised to 1e-4
  const auto a = res({1, 2, 1});
  EXPECT_NEAR(a[0], 1.50005, 1e-12);
  EXPECT_NEAR(a[1], 1.49995, 1e-12);
  EXPECT_NEAR(a[2], 1.50005, 1e-12);
  // positive definite: untouched
  EXPECT_EQ(res({4, 1, 3}), (std::vector<double>{4, 1, 3}));
  // a covariance held at zero stays exactly zero
  const auto b = res({1, 0, 2, 1, 0, 1});
  EXPECT_EQ(b[1], 0.0);
  EXPECT_NE(b[0], 1.0);
  // canonical eigenvalues on the log scale kept below ln(max - 0.1 small)
  for (const char* form : {"LOGARITH", "LOGISTIC"}) {
    numbers.krand = 1;
    model.kkfit.alloc_b(Bounds{0, 1});
    model.kkfit(1) = 2;
    estimates.para_form.alloc_b(Bounds{0, 1});
    estimates.para_form(0) = "CanonDec";
    estimates.para_form(1) = "CanonDec";
    estimates.npreres = 0;
    penalties.can_form = form;
    Vec<double> x(3);
    x(1) = 0.5;
    x(2) = -30;
    x(3) = 7;
    newton_detail::damage_control(x);
    if (std::string(form) == "LOGARITH") {
      EXPECT_DOUBLE_EQ(x(1), std::log(penalties.ceig_max - 1e-5));
      EXPECT_DOUBLE_EQ(x(2), std::log(penalties.ceig_min + 1e-5));
    } else {
      EXPECT_EQ(x(1), 0.5);
      EXPECT_EQ(x(2), -30.0);
    }
    EXPECT_EQ(x(3), 7.0);
  }
}

}  // namespace
}  // namespace tvn
