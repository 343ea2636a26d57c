// ln Gamma, digamma and trigamma against known values.
#include <algorithm>
#include <cmath>

#include "penalty/specfun.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

// Compares algama, digamma and trigamma with closed forms, with std::lgamma and with their own
// recurrences. Against std::lgamma, algama must agree to about 1e-14 or better, while the other
// two are held to 1e-8 or 1e-9 except at tiny arguments. No state passes between the tests.
constexpr double pi = 3.14159265358979323846;
constexpr double euler = 0.57721566490153286061;

TEST(SpecialFunctions, KnownValuesToTheRelativeAccuracyOfTheAlgorithms) {
  struct Case {
    const char* what;
    double (*f)(double);
    double x, value;
  };
  // For integer n, psi(n) is the sum of 1/k up to n - 1 less Euler's constant, and psi'(n) is
  // pi^2/6 less the sum of 1/k^2, so sums to 9 give the values at 10.
  double h9 = 0.0, z9 = 0.0;  // sums over k = 1..9 of 1/k and 1/k^2
  for (int k = 1; k <= 9; ++k) {
    h9 += 1.0 / k;
    z9 += 1.0 / (k * k);
  }
  const Case cases[] = {
      {"lnGamma", algama, 0.5, 0.5723649429247001},  // ln sqrt(pi)
      {"lnGamma", algama, 10.0, 12.801827480081469},  // ln 9!
      {"lnGamma", algama, 1.0, 0.0},
      {"lnGamma", algama, 3.0, std::log(2.0)},
      {"lnGamma", algama, 100.0, 359.13420536957540},
      {"digamma", digamma, 1.0, -euler},
      {"digamma", digamma, 0.5, -euler - 2 * std::log(2.0)},
      {"digamma", digamma, 10.0, h9 - euler},
      {"trigamma", trigamma, 1.0, pi * pi / 6},
      {"trigamma", trigamma, 0.5, pi * pi / 2},
      {"trigamma", trigamma, 10.0, pi * pi / 6 - z9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(c.x));
    const double v = c.f(c.x);
    // lnGamma(1) is 0 and the ratio below would divide by it, so this case gets an absolute bound.
    if (c.value == 0.0) {
      EXPECT_NEAR(v, 0.0, 1e-15);
    }
    else EXPECT_NEAR(v / c.value, 1.0, 1e-8);
  }
}

TEST(SpecialFunctions, LnGammaFollowsTheLibraryOverEveryApproximation) {
  // the five ranges of the rational approximations and the Stirling series
  for (double x = 1e-3; x < 300.0; x *= 1.01) EXPECT_NEAR(algama(x), std::lgamma(x), 1e-14 * std::max(1.0, std::abs(std::lgamma(x)))) << x;
  EXPECT_DOUBLE_EQ(algama(1e-17), -std::log(1e-17));
  EXPECT_EQ(algama(0.0), 1.79e308);
  EXPECT_EQ(algama(-2.5), 1.79e308);
}

TEST(SpecialFunctions, ArgumentsAtOrBelowZeroAndTinyOnes) {
  EXPECT_EQ(digamma(0.0), 0.0);
  EXPECT_EQ(trigamma(-1.0), 0.0);
  // Only leading terms are expected. The next ones, pi^2/6 x = 1.6e-6 for digamma and pi^2/6 = 1.6
  // for trigamma, exceed the few last-place units allowed, so a function that adds them fails
  // here.
  EXPECT_DOUBLE_EQ(digamma(1e-6), -0.5772156649015329 - 1e6);
  EXPECT_DOUBLE_EQ(trigamma(1e-5), 1e10);
  // the recurrences: psi(x + 1) = psi(x) + 1/x, psi'(x + 1) = psi'(x) - 1/x^2
  for (double x : {0.3, 2.7, 7.9, 12.5}) {
    EXPECT_NEAR(digamma(x + 1) - digamma(x), 1 / x, 1e-9);
    EXPECT_NEAR(trigamma(x) - trigamma(x + 1), 1 / (x * x), 1e-9);
  }
}

TEST(SpecialFunctions, LnGammaAtTheBreakPointsAndEdges) {
  for (double x : {0.5, 0.6796875, 1.5, 4.0, 12.0})
    for (double y : {std::nextafter(x, 0.0), x, std::nextafter(x, 20.0)})
      EXPECT_NEAR(algama(y), std::lgamma(y), 2e-15 * std::max(1.0, std::abs(std::lgamma(y)))) << y;
  EXPECT_EQ(algama(0.0), 1.79e308);
  EXPECT_EQ(algama(-1.0), 1.79e308);
  // The cap starts between these two arguments: ln Gamma(2.55e305) is about 1.791e308, just under
  // the largest double, 1.798e308.
  EXPECT_EQ(algama(2.56e305), 1.79e308);
  EXPECT_NEAR(algama(2.55e305), std::lgamma(2.55e305), 1e-15 * std::lgamma(2.55e305));
  EXPECT_EQ(algama(2.22e-16), -std::log(2.22e-16));
  EXPECT_NEAR(algama(3e-16), std::lgamma(3e-16), 1e-15 * std::lgamma(3e-16));
  // above 2.25e76 without the correction term: x (ln x - 1) - ln x / 2 + ln sqrt(2 pi)
  const double x = 1e80;
  EXPECT_DOUBLE_EQ(algama(x), x * (std::log(x) - 1) - 0.5 * std::log(x) + 0.9189385332046727417803297);
}

}  // namespace
}  // namespace tvn
