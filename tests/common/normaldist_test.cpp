// Two-sided normal p-values and -log10 p against values of the exact
// erfc (40-digit arithmetic), beside and far beyond the underflow of p.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "common/normaldist.h"

namespace tvn {
namespace {

struct tail_case {
  double t, p, mlog10p;
};

TEST(NormalTwoSided, MatchesTheExactTailOnBothSidesOfTheUnderflow) {
  const tail_case cases[] = {
      {0.0, 1.0, 0.0},
      {1.959963984540054, 0.050000000000000021752, 1.3010299956639810063},
      {-1.959963984540054, 0.050000000000000021752, 1.3010299956639810063},
      {10.0, 1.5239706048321052132e-23, 22.817023409822094699},
      {37.5, 9.2107060191639096877e-308, 307.03570707898065654},  // p still a normal double
      {38.0, 0.0, 315.2387597082985267},                           // p below DBL_MIN
      {40.0, 0.0, 349.13597646368186089},
      {-100.0, 0.0, 2173.5705128733703953},
  };
  for (const tail_case& c : cases) {
    const normal_tail_t r = normal_two_sided(c.t);
    EXPECT_NEAR(r.p, c.p, 1e-11 * c.p) << "t = " << c.t;
    EXPECT_NEAR(r.mlog10p, c.mlog10p, 1e-12 * std::max(1.0, c.mlog10p)) << "t = " << c.t;
  }
}

TEST(NormalTwoSided, MinusLogPRisesSmoothlyThroughTheSwitchToTheExpansion) {
  // near the switch -log10 p grows by about z dz / ln 10 per step
  double prev = normal_two_sided(37.0).mlog10p;
  for (double t = 37.01; t < 39.0; t += 0.01) {
    const double q = normal_two_sided(t).mlog10p, z = t / std::sqrt(2.0);
    EXPECT_NEAR(q - prev, z * (0.01 / std::sqrt(2.0)) / std::log(10.0) * 2.0, 2e-3) << "t = " << t;
    prev = q;
  }
}

TEST(NormalTwoSided, LogErfcOnEitherSideOfTheSwitch) {
  EXPECT_NEAR(log_erfc(5.0), -27.20088954553743442244204, 1e-13);
  EXPECT_NEAR(log_erfc(27.0), -732.8688865078974109763708, 1e-12);
  EXPECT_NEAR(log_erfc(30.0), -903.9741171106438780796002, 1e-12);
}

TEST(NormalTwoSided, InfiniteAndUndefinedRatios) {
  const normal_tail_t inf = normal_two_sided(-INFINITY);
  EXPECT_EQ(inf.p, 0.0);
  EXPECT_TRUE(std::isinf(inf.mlog10p));
  EXPECT_TRUE(std::isnan(normal_two_sided(NAN).mlog10p));
}

}  // namespace
}  // namespace tvn
