// Modified Cholesky factorisation of Schnabel and Eskow and the partial
// Cholesky factorisation of Forsgren, Gill and Murray, with the damping of a
// dominating step element.
#include <cmath>
#include <string>
#include <vector>

#include "common/packed.h"
#include "common/records.h"
#include "estimation/aireml.h"
#include "estimation/newton.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using MCholTest = test::TvnTest;

// ||L L' - (A(P,P) + E)|| / (n ||A|| eps) with E the diagonal found, which
// must vanish off the diagonal; returns E along the pivot order
std::vector<double> added(const std::vector<double>& a0, const std::vector<double>& l, const std::vector<int32_t>& p, int n) {
  std::vector<double> e(n);
  double na = 0;
  for (double v : a0) na = std::max(na, std::abs(v));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double z = 0;
      for (int k = 0; k <= j; ++k) z += l[k * n + i] * l[k * n + j];
      const double d = z - a0[(p[j] - 1) * n + p[i] - 1];
      if (i == j) e[i] = d;
      else EXPECT_LE(std::abs(d) / (n * na * 2.2e-16), 10.0) << i << "," << j;
    }
  return e;
}

TEST_F(MCholTest, ModifiedCholeskyKnownCases) {
  const double tau = std::sqrt(std::pow(2.0, -52));  // tolerance with exponent 0.5
  // positive definite: nothing added, L L' the pivoted matrix (largest diagonal first)
  {
    std::vector<double> a0 = {4, 2, 1, 2, 9, 3, 1, 3, 6}, a = a0;
    std::vector<int32_t> p(3);
    double t = 0.5;
    modchl(3, 3, a.data(), p.data(), t);
    EXPECT_EQ(t, 0.0);
    EXPECT_EQ(p[0], 2);
    for (double e : added(a0, a, p, 3)) EXPECT_LE(std::abs(e), 1e-14);
  }
  // a negative diagonal: phase 2 from the start, amounts non-decreasing
  {
    std::vector<double> a0 = {1, 3, 2, 3, -2, 1, 2, 1, 4}, a = a0;
    std::vector<int32_t> p(3);
    double t = 0.5;
    modchl(3, 3, a.data(), p.data(), t);
    const auto e = added(a0, a, p, 3);
    EXPECT_GE(e[0], -1e-14);
    EXPECT_GE(e[1], e[0] - 1e-12);
    EXPECT_GE(e[2], e[1] - 1e-12);
    EXPECT_NEAR(t, e[2], 1e-12);
    EXPECT_GT(t, 0);
  }
  // [1 2; 2 1]: eigenvalues -1 and 3 of the last 2 x 2 block, t = tau 4/(1 - tau) + 1
  {
    std::vector<double> a = {1, 2, 2, 1};
    std::vector<int32_t> p(2);
    double t = 0.5;
    modchl(2, 2, a.data(), p.data(), t);
    EXPECT_NEAR(t, 1 + 4 * tau / (1 - tau), 1e-15);
  }
  // order 1: -2 gets 2 tau + 2, 0 gets tau
  struct One {
    double a, e;
  } ones[] = {{-2, 2 * tau + 2}, {0, tau}, {5, 0}};
  for (const One& o : ones) {
    double a = o.a, t = 0.5;
    int32_t p = 0;
    modchl(1, 1, &a, &p, t);
    EXPECT_NEAR(t, o.e, 1e-15);
    EXPECT_NEAR(a, std::sqrt(o.a + o.e), 1e-15);
  }
}

class StepTest : public test::TvnTest {
 protected:
  // identity-free set-up: n free parameters with AI matrix h (upper triangle by rows) and gradient g
  void free(const std::vector<double>& h, const std::vector<double>& g) {
    const int32_t n = static_cast<int32_t>(g.size());
    alloc_aireml(n);
    derivs.nparm2 = n;
    for (int32_t i = 1; i <= n; ++i) {
      derivs.grad(i) = g[i - 1];
      derivs.vixpos(i) = i;
    }
    for (size_t i = 0; i < h.size(); ++i) derivs.hess(static_cast<int64_t>(i) + 1) = h[i];
  }
  std::vector<double> steps() const { return derivs.newtsteps.vec(); }
};

TEST_F(StepTest, DampingOfADominatingElement) {
  struct Row {
    std::vector<double> g, step;
  } rows[] = {
      {{4, 1, 100}, {4, 1, 100}},    // 100 / 4 = 25: no damping
      {{100, 1, 1}, {80, 1, 1}},     // the first and largest: damped
      {{1, 2, 1}, {1, 2, 1}},
  };
  for (const Row& r : rows) {
    free({1, 0, 0, 1, 0, 1}, r.g);
    double tau = -1;
    eskow_modchol(tau);
    EXPECT_EQ(tau, 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(steps()[i], r.step[i], 1e-13) << r.g[0];
    forsgren_parchol(tau);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(steps()[i], r.step[i], 1e-13) << r.g[0];
  }
}

TEST_F(StepTest, PartialCholeskyCases) {
  struct Row {
    std::vector<double> h, g, step;
    int done;
  } rows[] = {
      {{2, 0, 0, 4, 0, 8}, {2, 8, 8}, {1, 2, 1}, 3},      // diagonal: g / H
      {{-1, 0, -2}, {1, 3}, {1, 3}, 0},                   // largest diagonal negative: the gradient
      {{1, 2, 1}, {3, 1}, {2.4, 1}, 0},                   // 0.998 x 2 > 1: nothing factored; 3 damped
      // 0.998 x 2 = 1.996 goes on, then a negative pivot: L = [a 0; 2/a 1]
      {{1.996, 2, 1}, {1.996, 0}, {0.8 * (1 + 4 / 1.996), -2}, 1},
      {{0, 0, 0}, {1, 2}, {1, 2}, 0},                     // an all-zero row: no zero pivot
  };
  for (const Row& r : rows) {
    clear_screen();
    free(r.h, r.g);
    double tau = -1;
    forsgren_parchol(tau);
    EXPECT_EQ(tau, 0.0);
    for (size_t i = 0; i < r.step.size(); ++i) EXPECT_NEAR(steps()[i], r.step[i], 1e-13) << r.h[0] << " " << i;
    EXPECT_NE(screen_text().find(ff("forsgren", static_cast<int32_t>(r.g.size()), r.done)), std::string::npos)
        << screen_text();
  }
}

}  // namespace
}  // namespace tvn
