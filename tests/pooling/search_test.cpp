// The searches, the scoring step and the projection of the pooling cycle.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/triord.h"
#include "pool_fixture.h"

namespace tvn::test {
namespace {

const Dense kR = sym(2, {2.0, 0.3, 1.5});
const Dense kG = sym(2, {1.0, 0.5, 0.8});

// f(x) = 10 + 1000 [(x1 - 1)^2 + 2 (x2 + 0.5)^2 + 0.5 (x1 - 1)(x2 + 0.5) + 3 (x3 - 2)^2],
// steep enough for the searches' tests on f to place x; the best point kept
// as the pooling likelihood keeps it.
void quadratic(int32_t n, double* x, double& f, double& l) {
  const double a = x[0] - 1, b = x[1] + 0.5, c = x[2] - 2;
  f = 10 + 1000 * (a * a + 2 * b * b + 0.5 * a * b + 3 * c * c);
  l = -0.5 * f;
  if (l > estimates.xbest) {
    estimates.xbest = l;
    estimates.parbest.alloc(n);
    for (int32_t i = 1; i <= n; ++i) estimates.parbest(i) = x[i - 1];
  }
}

using PoolSearch = PoolTest;

TEST_F(PoolSearch, SimplexAndPowellReachTheMinimumOfAQuadratic) {
  options.poolcovs = true;
  for (const bool powell : {false, true}) {
    std::vector<double> x = {2.0, 1.0, 1.0};
    double f = 0, l = 0;
    estimates.xbest = -1e36;
    quadratic(3, x.data(), f, l);
    if (powell) part_powell(quadratic, 1, f, x.data(), 3, 20);
    else part_simplex(quadratic, f, x.data(), 3);
    EXPECT_NEAR(x[0], 1.0, 2e-3) << powell;
    EXPECT_NEAR(x[1], -0.5, 2e-3) << powell;
    EXPECT_NEAR(x[2], 2.0, 2e-3) << powell;
    EXPECT_NEAR(f, 10.0, 5e-3) << powell;
    EXPECT_EQ(estimates.xbest, -0.5 * f) << powell;
  }
}

TEST_F(PoolSearch, PowellStopsAtItsLimit) {
  options.poolcovs = options.details = true;
  // a narrow curved valley that three iterations cannot cross
  auto valley = [](int32_t, double* x, double& f, double& l) {
    f = 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2);
    l = -0.5 * f;
  };
  std::vector<double> x = {-1.2, 1.0};
  estimates.xbest = -0.5 * (100 * std::pow(1.0 - 1.44, 2) + 4.84);
  double f = 0;
  part_powell(valley, 1, f, x.data(), 2, 3);
  const std::string s = screen_text();
  EXPECT_NE(s.find("IT=    3 DIR="), std::string::npos) << s;
  EXPECT_EQ(s.find("IT=    4 DIR="), std::string::npos) << s;
}

TEST_F(PoolSearch, InvalidTrialsEndTheLineSearchesWithoutMovingIntoThem) {
  options.poolcovs = true;
  // valid only for x1 <= 1, the unconstrained minimum at x1 = 3
  int evals = 0;
  auto fenced = [&](int32_t n, double* x, double& f, double& l) {
    ++evals;
    if (x[0] > 1.0) {
      f = failed_fvalue, l = -failed_fvalue;
      return;
    }
    f = std::pow(x[0] - 3, 2) + std::pow(x[1] - 1, 2);
    l = -0.5 * f;
    if (l > estimates.xbest) {
      estimates.xbest = l;
      estimates.parbest.alloc(n);
      for (int32_t i = 1; i <= n; ++i) estimates.parbest(i) = x[i - 1];
    }
  };
  std::vector<double> x = {1.0, 2.0};
  double f = 0, l = 0;
  estimates.xbest = -1e36;
  fenced(2, x.data(), f, l);
  part_powell(fenced, 1, f, x.data(), 2, 10);
  EXPECT_LE(x[0], 1.0);
  EXPECT_LT(f, 1e36);
  EXPECT_NEAR(x[1], 1.0, 1e-2);
  // at most 12 evaluations per line search and one extrapolation per round
  EXPECT_LE(evals, 1 + 10 * (3 * 12 + 1));
}

TEST_F(PoolSearch, AValidVectorPassesTheProjectionUnchanged) {
  model_of({kR, kG});
  std::vector<double> x = params_of({kR, kG});
  const std::vector<double> before = x;
  EXPECT_FALSE(constrain(x.data()));
  EXPECT_EQ(x, before);
}

// G = D^1/2 C D^1/2 with C = [1 rho; rho 1], rho = 1 - 0.6 small: the
// eigenvalues of C are 2 - 0.6 small and 0.6 small along (1, 1) and (1, -1)
// (the pivot of its factor, 1 - rho^2, above small). The projection raises
// each below f = F / (1 - F) to f on that scale, F = 1.0005 small (halfway
// from small to 1 for a floor close to 1, where 1.0005 small is 1 or more),
// whatever the variances D: with the raised eigenvalues b and s,
// C' = ((b + s) / 2, (b - s) / 2) on and off the diagonal, whose own
// eigenvalue 1 - |C'12| / C'11 is at least F, above the floor. At the floor
// 0.9999 both are raised: C' = f I, the correlation dropped (the residual
// matrix then without one, which the projection keeps).
TEST_F(PoolSearch, TheProjectionRaisesASmallEigenvalue) {
  for (const double small : {plpool.part_small, 0.9999}) {
    plpool.part_small = small;
    const double rho = 1.0 - 0.6 * small, big = 2.0 - 0.6 * small;
    const double F = small < 0.999 ? 1.0005 * small : 0.5 * (1.0 + small), f = F / (1.0 - F);
    const double b = std::max(big, f), e = std::max(0.6 * small, f);
    const Dense want = sym(2, {(b + e) / 2, (b - e) / 2, (b + e) / 2});
    const Dense r = small < 0.999 ? kR : sym(2, {2.0, 0.0, 1.5});
    EXPECT_GE(1.0 - std::fabs(want(1, 2)) / want(1, 1), F);
    for (const auto& [d1, d2] : {std::pair{1.0, 1.0}, {4e-6, 9e3}, {1e6, 0.25}}) {
      SCOPED_TRACE("floor " + std::to_string(small) + ": " + std::to_string(d1) + " " + std::to_string(d2));
      model_of({r, kG});
      const Dense g = sym(2, {d1, rho * std::sqrt(d1 * d2), d2});
      std::vector<double> x = params_of({r, g});
      // the matrix the projection takes: G itself, but at the floor 0.9999
      // its factor's second pivot, 1 - rho^2 of its variance, raised to
      // 0.9999 of it
      const Dense g0 = matrices_of(x)[1];
      if (small < 0.999) EXPECT_TRUE(same_matrix(g0, g));
      else EXPECT_NEAR(g0(2, 2), (rho * rho + small) * d2, 1e-12 * d2);
      const double v1 = g0(1, 1), v2 = g0(2, 2);
      EXPECT_TRUE(constrain(x.data()));
      const auto m = matrices_of(x);
      EXPECT_TRUE(same_matrix(m[0], r));
      const Dense c = sym(2, {m[1](1, 1) / v1, m[1](1, 2) / std::sqrt(v1 * v2), m[1](2, 2) / v2});
      EXPECT_TRUE(same_matrix(c, want));
      // the projected matrix passes the floor: a second projection leaves it
      std::vector<double> y = x;
      EXPECT_FALSE(constrain(y.data()));
      EXPECT_EQ(y, x);
    }
  }
}

TEST_F(PoolSearch, ScoringAcceptsOnlyDecreases) {
  model_of({kR, kG});
  set_parts({cut({kR, kG}, {1, 2})});
  pool_dfs();
  std::vector<double> x = params_of({Dense::identity(2), Dense::identity(2)});
  PartLike ev(plpool, itsum, shared_poolout());
  double f = 1e36, l = 0;
  ev(estimates.nparm, x.data(), f, l);
  for (int it = 0; it < 4; ++it) {
    const double before = f;
    part_mscore(ev, 1, 1, estimates.nparm, x.data(), f, l);
    EXPECT_LT(f, before) << it;
  }
  // at the optimum no step lowers -2 log L: nothing is accepted
  x = params_of({kR, kG});
  ev(estimates.nparm, x.data(), f, l);
  const std::vector<double> opt = x;
  const double fopt = f;
  part_mscore(ev, 1, 10, estimates.nparm, x.data(), f, l);
  EXPECT_EQ(x, opt);
  EXPECT_EQ(f, fopt);
}

}  // namespace
}  // namespace tvn::test
