// Backtracking line search of AI-REML on functions of one parameter:
// reductions of invalid points, interpolation bounds, the longest step, and
// the bounds of its loops.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/records.h"
#include "estimation/aireml.h"
#include "estimation/likefns.h"
#include "estimation/linesearch.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

class LineSearchTest : public test::TvnTest {
 protected:
  std::vector<double> alphas;  // step factor of every evaluation
  double trial = 0;

  // log L = l(x) from x0 along p with the given slope; the full step is
  // evaluated first, as the Newton step does
  bool search(const std::function<double(double)>& l, double x0, double p, double slope) {
    estimates.nparm = 1;
    estimates.parvec.alloc(1);
    estimates.parvec(1) = x0;
    alloc_aireml(1);
    derivs.newtsteps(1) = p;
    aireml_terms.slope = slope;
    aireml_terms.alpha = 1;
    likefns.loglike = [&](double* x, int32_t, double& m2, double& logl, int32_t) {
      alphas.push_back(aireml_terms.alpha);
      logl = l(x[0]);
      m2 = -2 * logl;
    };
    linesrch_init();
    trial = l(x0 + p);
    return line_search(l(x0), trial);
  }
};

const double invalid = -1e36;

TEST_F(LineSearchTest, Constants) {
  linesrch_init();
  EXPECT_NEAR(linesearch.steptl, std::pow(2.0, -52.0 * 2 / 3), 1e-24);
  EXPECT_EQ(linesearch.alpha, 1e-4);
}

TEST_F(LineSearchTest, InvalidEverywhere) {
  EXPECT_FALSE(search([](double) { return invalid; }, 0, 1, -1));
  // five judged reductions, a sixth evaluated point
  ASSERT_EQ(alphas.size(), 6u);
  EXPECT_NEAR(alphas[4], std::pow(0.8, 5), 1e-15);
  EXPECT_NEAR(aireml_terms.alpha, 0.262144, 1e-15);
  EXPECT_NEAR(estimates.parnew(1), 0.262144, 1e-15);
  EXPECT_NE(screen_text().find("line search failed"), std::string::npos);
}

TEST_F(LineSearchTest, InvalidFullStepThenABetterPoint) {
  // valid below 0.5 only: 0.8, 0.64, 0.512 invalid, 0.4096 better than the start
  auto l = [](double x) { return x < 0.5 ? 1 - (x - 0.3) * (x - 0.3) : invalid; };
  EXPECT_TRUE(search(l, 0, 1, -0.6));
  EXPECT_EQ(alphas.size(), 4u);
  EXPECT_NEAR(trial, l(0.4096), 1e-15);
}

TEST_F(LineSearchTest, QuadraticInterpolation) {
  // f = (x - 0.3)^2: the minimiser in one step
  EXPECT_TRUE(search([](double x) { return -(x - 0.3) * (x - 0.3); }, 0, 1, -0.6));
  ASSERT_EQ(alphas.size(), 1u);
  EXPECT_NEAR(aireml_terms.alpha, 0.3, 1e-15);
  // f = (x - 0.01)^2: the factor 0.01 bounded to 0.1, and every further
  // factor within 0.1 to 0.5 of the one before
  alphas.clear();
  search([](double x) { return -(x - 0.01) * (x - 0.01); }, 0, 1, -0.02);
  ASSERT_GE(alphas.size(), 2u);
  EXPECT_DOUBLE_EQ(alphas[0], 0.1);
  for (size_t i = 1; i < alphas.size(); ++i) {
    EXPECT_GE(alphas[i], 0.1 * alphas[i - 1] - 1e-16);
    EXPECT_LE(alphas[i], 0.5 * alphas[i - 1] + 1e-16);
  }
}

TEST_F(LineSearchTest, LongStepShortened) {
  // stpmax = max(1000, 900 |x|) = 1000 for x = 0
  search([](double x) { return -(x - 300) * (x - 300); }, 0, 5000, -3e6);
  EXPECT_DOUBLE_EQ(derivs.newtsteps(1), 1000.0);
  EXPECT_DOUBLE_EQ(linesearch.stpmax, 1000.0);
}

TEST_F(LineSearchTest, BoundedStepBackAndSlopesThatAreNotNumbers) {
  // a valid but lower full step, every shorter point invalid: the 0.99
  // reductions end after 200 rounds
  auto l = [](double x) { return x == 0 ? 0.0 : x > 0.95 ? -10.0 : invalid; };
  EXPECT_FALSE(search(l, 0, 1, -1));
  EXPECT_EQ(alphas.size(), 201u);
  for (double s : {std::numeric_limits<double>::quiet_NaN(), -HUGE_VAL}) {
    alphas.clear();
    clear_screen();
    EXPECT_FALSE(search([](double x) { return -x * x; }, 0, 1, s));
    EXPECT_TRUE(alphas.empty());
    EXPECT_NE(screen_text().find("line search failed"), std::string::npos);
  }
}

}  // namespace
}  // namespace tvn
