// The dense REML reference itself: a likelihood by hand, its gradient by
// finite differences of -2 log L, its AI matrix by finite differences of the
// gradient (the Hessian of -2 log L is 2 AI - ei).
#include <cmath>
#include <vector>

#include "dense_fixture.h"
#include "support/dense_reml.h"

namespace tvn {
namespace {

using test::dense_model;
using test::dense_reml;

TEST(DenseReml, TwoRecordsByHand) {
  // y = (1, 3), X = (1, 1)', V = 2 I: log|V| = 2 ln 2, X'V^-1X = 1,
  // y'Py = (y1 - y2)^2 / (2 sigma^2) = 1
  dense_model m;
  m.y = {1, 3};
  m.x = test::Dense(2, 1);
  m.x(1, 1) = m.x(2, 1) = 1;
  m.subject = {1, 2};
  m.trait = {1, 1};
  const auto r = dense_reml(m, {{2.0}});
  ASSERT_TRUE(r.valid);
  EXPECT_NEAR(r.m2logl, 2 * std::log(2.0) + 1, 1e-14);
  // d(-2 log L)/d sigma^2 = tr(P) - y'PPy = 1/2 - 1/2: the optimum
  EXPECT_NEAR(r.devl1[0], 0, 1e-15);
  // not positive definite
  EXPECT_FALSE(dense_reml(m, {{-1.0}}).valid);
}

TEST(DenseReml, DerivativesAgreeWithFiniteDifferences) {
  const std::vector<double> g = {30, 10, 20}, r = {70, 15, 50};
  const dense_model m = test::animal_model(2, g, r);
  std::vector<double> theta = {60, 12, 45, 25, 8, 24};
  auto at = [&](const std::vector<double>& t) {
    return std::vector<std::vector<double>>{{t[0], t[1], t[2]}, {t[3], t[4], t[5]}};
  };
  const auto base = dense_reml(m, at(theta), true);
  ASSERT_TRUE(base.valid);
  const int nc = m.ncomp();
  for (int c = 0; c < nc; ++c) {
    const double h = 1e-4 * std::abs(theta[c]);
    std::vector<double> up = theta, dn = theta;
    up[c] += h;
    dn[c] -= h;
    const auto ru = dense_reml(m, at(up)), rd = dense_reml(m, at(dn));
    // gradient of -2 log L is -2 devl1
    const double fd = (ru.m2logl - rd.m2logl) / (2 * h);
    EXPECT_NEAR(-2 * base.devl1[c], fd, 1e-6 * (1 + std::abs(fd))) << "component " << c + 1;
    // column c of the Hessian of -2 log L: -4 devl2 - ei
    for (int d = 0; d < nc; ++d) {
      const double fh = (-2 * ru.devl1[d] + 2 * rd.devl1[d]) / (2 * h);
      const int k = test::dense_detail::hpos(c, d, nc);
      EXPECT_NEAR(-4 * base.devl2[k] - base.ei[k], fh, 1e-6 * (1 + std::abs(fh))) << c + 1 << "," << d + 1;
    }
  }
}

}  // namespace
}  // namespace tvn
