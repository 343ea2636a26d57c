// The pooled matrices and their parameter vector, the derivatives of the
// matrices by parameter, and the trace of a product with a half-stored matrix.
#include <cmath>
#include <vector>

#include "pool_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

using Parvec = PoolTest;

const Dense kR3 = sym(3, {4.0, 1.0, 0.5, 3.0, 0.8, 2.5});
const Dense kG3 = sym(3, {2.0, 0.6, -0.3, 1.5, 0.2, 1.2});

struct CountCase {
  const char* what;
  int n, r;
  bool diag;
  int count;
};

TEST(ParvecCounts, ByOrderRankAndForm) {
  const CountCase cases[] = {{"full rank 4", 4, 4, false, 10}, {"rank 2 of 4", 4, 2, false, 7},
                             {"rank 1 of 3", 3, 1, false, 3},  {"diagonal 4", 4, 4, true, 4},
                             {"order 0", 0, 0, false, 0}};
  for (const auto& c : cases) {
    reset_records();
    numbers.krand = 0;
    model.kkfit.alloc_b(Bounds{0, 0});
    model.krfit.alloc_b(Bounds{0, 0});
    model.diagonal.alloc_b(Bounds{0, 0});
    model.kkfit(0) = c.n;
    model.krfit(0) = c.r;
    model.diagonal(0) = c.diag;
    EXPECT_EQ(part_nparms(0), c.count) << c.what;
    if (!c.diag && c.n > 0) {
      EXPECT_EQ(part_nparms(0), c.r * (2 * c.n - c.r + 1) / 2) << c.what;
    }
  }
}

TEST_F(Parvec, MatricesToParametersAndBack) {
  model_of({kR3, kG3});
  EXPECT_EQ(estimates.nparm, 12);
  const std::vector<double> x = params_of({kR3, kG3});
  // the columns of the Cholesky factor from the diagonal down
  const Dense l = cholesky(kR3);
  EXPECT_NEAR(x[0], l(1, 1), 1e-14);
  EXPECT_NEAR(x[1], l(2, 1), 1e-14);
  EXPECT_NEAR(x[3], l(2, 2), 1e-14);
  const auto back = matrices_of(x);
  EXPECT_TRUE(same_matrix(back[0], kR3));
  EXPECT_TRUE(same_matrix(back[1], kG3));
}

TEST_F(Parvec, ReducedRankAndDiagonalMatricesRoundTrip) {
  // G of rank 1 (a v v'), R diagonal
  const Dense v = Dense{{1.0}, {2.0}, {-0.5}};
  const Dense g = v * transpose(v);
  const Dense r = sym(3, {2.0, 0.0, 0.0, 3.0, 0.0, 4.0});
  model_of({r, g}, {3, 1}, {true, false});
  EXPECT_EQ(estimates.nparm, 3 + 3);
  const auto back = matrices_of(params_of({r, g}));
  EXPECT_TRUE(same_matrix(back[0], r));
  EXPECT_TRUE(same_matrix(back[1], g));
  // a valid point: rank 1 has one eigenvalue to check
  std::vector<double> x = params_of({r, g});
  double f = 0, l = 0;
  set_parts({cut({r, g}, {1, 2, 3})});
  part_like(estimates.nparm, x.data(), f, l);
  EXPECT_LT(f, 1e36);
}

// A factor diagonal small beside the rest of its row becomes numbers.small
// times that row's size with its sign (0 counts as positive) and is written
// back, at every scale of the row; a row of zeros keeps its 0 (a variance of
// 0, an invalid point).
TEST_F(Parvec, SmallDiagonalParametersAreMovedAndWrittenBack) {
  model_of({Dense::identity(2)});
  std::vector<double> sig(4), fac(4);
  for (const double s : {1e-6, 1.0, 1e3}) {
    SCOPED_TRACE(s);
    const struct {
      double l11, l22, want22;
    } cases[] = {{0.0, -1e-6 * s, -numbers.small * 0.3 * s},
                 {1.0, 0.0, numbers.small * 0.3 * s},
                 {1.0, 2e-4 * s, 2e-4 * s}};
    for (const auto& c : cases) {
      std::vector<double> x = {c.l11, 0.3 * s, c.l22};
      int32_t pos = 0;
      bool fail = false;
      part_parvec2covs(x.data(), 0, pos, 2, sig.data(), fac.data(), fail);
      EXPECT_EQ(pos, 3);
      EXPECT_EQ(x[0], c.l11);
      EXPECT_DOUBLE_EQ(x[2], c.want22) << c.l22;
      EXPECT_DOUBLE_EQ(fac[3], c.want22) << c.l22;
      if (c.l11 == 0.0) {
        EXPECT_TRUE(fail);
      }
    }
  }
}

// The floor holds on the scale of the matrix's own variances: with
// correlation rho the smallest eigenvalue there is 1 - rho, valid at a hair
// above the floor and invalid at a hair below it, whatever the variances.
TEST_F(Parvec, SmallestEigenvalueAtTheFloorIsValidBelowItNot) {
  plpool.part_small = 0.25;
  model_of({Dense::identity(2)});
  numbers.small = 1e-4;
  std::vector<double> sig(4), fac(4);
  for (const auto& [s1, s2] : {std::pair{1.0, 1.0}, {1e-6, 1.0}, {1.0, 1e3}, {1e3, 1e-3}})
    for (const double delta : {1e-9, -1e-9}) {
      const double rho = 1.0 - 0.25 * (1.0 + delta);
      std::vector<double> x = {s1, rho * s2, std::sqrt(1.0 - rho * rho) * s2};
      int32_t pos = 0;
      bool fail = false;
      part_parvec2covs(x.data(), 0, pos, 2, sig.data(), fac.data(), fail);
      EXPECT_EQ(fail, delta < 0) << s1 << " " << s2 << " " << delta;
    }
}

TEST_F(Parvec, DerivativesOfTheMatricesAgreeWithDifferences) {
  model_of({kR3, kG3});
  std::vector<double> x = params_of({kR3, kG3});
  const int32_t m = 3, np = estimates.nparm;
  Array<double, 3> d(m, m, np);
  std::vector<double> sig(9), fac(9);
  int32_t pos = 0, counter = 0;
  for (int32_t k = 0; k <= 1; ++k) {
    bool fail = false;
    part_parvec2covs(x.data(), k, pos, m, sig.data(), fac.data(), fail);
    get_der1sig(k, counter, m, fac.data(), d);
  }
  EXPECT_EQ(counter, np);
  for (int32_t q = 1; q <= np; ++q) {
    const double h = 1e-6;
    std::vector<double> up = x, dn = x;
    up[q - 1] += h;
    dn[q - 1] -= h;
    const int32_t k = q <= 6 ? 0 : 1;
    const Dense fd = Dense::of(m, m, [&](int i, int j) {
      return (matrices_of(up)[k](i, j) - matrices_of(dn)[k](i, j)) / (2 * h);
    });
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= m; ++j) EXPECT_NEAR(d(i, j, q), fd(i, j), 1e-8) << q << " " << i << j;
  }
}

TEST_F(Parvec, DerivativesOfATwoByTwoFactor) {
  model_of({Dense::identity(2)});
  const double l11 = 1.5, l21 = -0.4, l22 = 0.7;
  const std::vector<double> L = {l11, l21, 0.0, l22};
  Array<double, 3> d(2, 2, 3);
  int32_t counter = 0;
  get_der1sig(0, counter, 2, L.data(), d);
  // parameters in order l11, l21, l22
  EXPECT_EQ(Dense::of(2, 2, [&](int i, int j) { return d(i, j, 1); }), (Dense{{2 * l11, l21}, {l21, 0.0}}));
  EXPECT_EQ(Dense::of(2, 2, [&](int i, int j) { return d(i, j, 2); }), (Dense{{0.0, l11}, {l11, 2 * l21}}));
  EXPECT_EQ(Dense::of(2, 2, [&](int i, int j) { return d(i, j, 3); }), (Dense{{0.0, 0.0}, {0.0, 2 * l22}}));
}

TEST(TraceAhb, EmptyIdentityAndLowerTriangleOnly) {
  EXPECT_EQ(trace_ahb(3, 0, nullptr, nullptr), 0.0);
  const std::vector<double> eye = {1, 0, 0, 1, 0, 1};
  // B with an upper triangle unlike its lower one (leading dimension 4)
  std::vector<double> b(12, 0.0);
  auto B = [&](int i, int j) -> double& { return b[(i - 1) + (j - 1) * 4]; };
  B(1, 1) = 2, B(2, 2) = 3, B(3, 3) = 5;
  B(2, 1) = 0.5, B(3, 1) = -1, B(3, 2) = 0.25;
  B(1, 2) = 99, B(1, 3) = 99, B(2, 3) = 99;
  EXPECT_EQ(trace_ahb(4, 3, eye.data(), b.data()), 10.0);
  const std::vector<double> a = {1, 2, 3, 4, 5, 6};  // [[1,2,3],[2,4,5],[3,5,6]]
  EXPECT_DOUBLE_EQ(trace_ahb(4, 3, a.data(), b.data()), 1 * 2 + 4 * 3 + 6 * 5 + 2 * (2 * 0.5 + 3 * -1 + 5 * 0.25));
  EXPECT_EQ(trace_ahb(4, 1, a.data(), b.data()), 2.0);
}

}  // namespace
}  // namespace tvn::test
