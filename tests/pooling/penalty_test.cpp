// The penalties of penalised pooling on given pooled matrices, the Beta
// penalty of canonical eigenvalues and ln Gamma at its break points.
#include <cmath>
#include <limits>
#include <vector>

#include "pool_fixture.h"

namespace tvn::test {
namespace {

class PoolPenalty : public PoolTest {
 protected:
  // The model and sigall of the matrices m (residual first).
  Array<double, 3> matrices(const std::vector<Dense>& m) {
    model_of(m);
    const int32_t n = m[0].rows(), kr = static_cast<int32_t>(m.size()) - 1;
    Array<double, 3> s;
    s.alloc_b(Bounds{1, n}, Bounds{1, n}, Bounds{0, kr});
    for (int32_t k = 0; k <= kr; ++k)
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = 1; j <= n; ++j) s(i, j, k) = m[static_cast<size_t>(k)](i, j);
    options.penalize = true;
    return s;
  }
  void target(const Dense& t) {
    const int32_t n = t.rows();
    penalties.pentarget.alloc(n, n);
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= n; ++j) penalties.pentarget(i, j) = t(i, j);
  }
  void kind(const char* k, double ptune, const char* form = "ORIGINAL", bool bothlogs = false) {
    penalties.penchoice = k;
    penalties.ptune = ptune;
    penalties.pen_form = form;
    penalties.bothlogs = bothlogs;
  }
};

// Orthogonal 3 x 3 (a rotation) and Q diag(d) Q'.
Dense rotated(const std::vector<double>& d) {
  const double c = std::cos(0.7), s = std::sin(0.7), c2 = std::cos(-0.4), s2 = std::sin(-0.4);
  const Dense q1{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}, q2{{1, 0, 0}, {0, c2, -s2}, {0, s2, c2}};
  const Dense q = q1 * q2;
  Dense dg(3);
  for (int i = 1; i <= 3; ++i) dg(i, i) = d[static_cast<size_t>(i - 1)];
  return q * dg * transpose(q);
}

double spread(const std::vector<double>& x) {
  double m = 0, s = 0;
  for (double v : x) m += v / x.size();
  for (double v : x) s += (v - m) * (v - m);
  return s;
}

TEST_F(PoolPenalty, CanonicalEigenvaluesOfOneEffectCountTwice) {
  // canonical eigenvalues g / (g + r): 0.2, 0.5, 0.75, none raised or clamped
  const std::vector<double> g = {1.0, 2.0, 6.0}, r = {4.0, 2.0, 2.0}, lam = {0.2, 0.5, 0.75};
  const Array<double, 3> s = matrices({rotated(r), rotated(g)});
  double acc = 10.0;
  kind("CANEIG", 3.0);
  ASSERT_TRUE(addpen_likep(acc, s));
  EXPECT_NEAR(acc, 10.0 + 3.0 * 2.0 * spread(lam), 1e-12);

  std::vector<double> l1, l2;
  for (double v : lam) l1.push_back(std::log(v)), l2.push_back(std::log(1 - v));
  acc = 0.0;
  kind("CANEIG", 0.5, "LOGARITH", true);
  ASSERT_TRUE(addpen_likep(acc, s));
  EXPECT_NEAR(acc, 0.5 * 2.0 * (spread(l1) + spread(l2)), 1e-11);
}

TEST_F(PoolPenalty, CovarianceTermsAtTheTargetAndAZeroTuningFactor) {
  const Dense t = sym(3, {2.0, 0.5, 0.2, 1.5, 0.1, 1.0});
  const Array<double, 3> s = matrices({t, t});
  target(t);
  double acc = 1.0;
  kind("COVARM", 2.0);
  ASSERT_TRUE(addpen_likep(acc, s));
  EXPECT_NEAR(acc, 1.0 + 2.0 * 2.0 * (logdet(t) + 3.0), 1e-12);
  for (const char* k : {"CANEIG", "COVARM", "CORREL"}) {
    acc = 7.0;
    kind(k, 0.0);
    ASSERT_TRUE(addpen_likep(acc, s));
    EXPECT_EQ(acc, 7.0) << k;
  }
}

TEST_F(PoolPenalty, AZeroVarianceMakesTheCorrelationPenaltyInvalid) {
  Dense r = sym(2, {1.0, 0.0, 0.0});
  const Array<double, 3> s = matrices({r});
  target(Dense::identity(2));
  double acc = 5.0;
  kind("CORREL", 1.0);
  EXPECT_FALSE(addpen_likep(acc, s));
  EXPECT_EQ(acc, 5.0);
}

TEST_F(PoolPenalty, RefusedKinds) {
  const Array<double, 3> s = matrices({Dense::identity(2)});
  double acc = 0.0;
  for (const char* k : {"CANEIG", "KANEIG"}) {
    kind(k, 4.0);
    EXPECT_STOP(addpen_likep(acc, s), "needs a random effect");
    EXPECT_STOP(check_pool_setup(), "needs a random effect");
  }
  kind("PACPAC", 4.0);
  EXPECT_STOP(addpen_likep(acc, s), "work in progress");
  kind("XYZXYZ", 4.0);
  EXPECT_STOP(addpen_likep(acc, s), "invalid penalty");
  kind("COVARM", 4.0);
  EXPECT_STOP(addpen_likep(acc, s), "no target matrix of order           2");
}

// The smallest eigenvalue of the positive definite a: the inverse of the
// largest of its inverse, by power iteration.
double smallest_eigenvalue(const Dense& a) {
  const Dense ai = spd_inverse(a);
  Dense x(a.rows(), 1);
  for (int i = 1; i <= a.rows(); ++i) x(i, 1) = 1.0 + 0.1 * i;
  double lambda = 0;
  for (int it = 0; it < 200; ++it) {
    const Dense y = ai * x;
    lambda = norm(y) / norm(x);
    x = y;
    for (int i = 1; i <= a.rows(); ++i) x(i, 1) /= norm(y);
  }
  return 1.0 / lambda;
}

// W' P W for P = R + G: the identity, or, where the smallest eigenvalue e of
// the correlation matrix of P lies below the floor, the identity with e /
// small in the place of that direction (W' P W keeps its eigenvalues
// 1, 1, e / small); the same for the traits in other units (D R D, D G D).
TEST_F(PoolPenalty, TheCanonicalTransformationWhitensThePhenotypicMatrix) {
  for (const double low : {0.5, 1e-6}) {
    const Dense r = rotated({2.0, 1.0, 0.5 * low}), g = rotated({1.0, 0.5, 0.5 * low}), p = plus(r, g);
    Dense c(3);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) c(i, j) = p(i, j) / std::sqrt(p(i, i) * p(j, j));
    const double e = smallest_eigenvalue(c);
    EXPECT_EQ(e < numbers.small, low < 0.5) << e;
    for (const std::vector<double>& d : {std::vector<double>{1.0, 1.0, 1.0}, {1e-6, 1.0, 1e3}, {1e3, 1e-3, 1.0}}) {
      SCOPED_TRACE(std::to_string(low) + " " + std::to_string(d[0]) + " " + std::to_string(d[1]));
      Dense dd(3);
      for (int i = 1; i <= 3; ++i) dd(i, i) = d[static_cast<size_t>(i - 1)];
      const Dense rd = dd * r * dd, gd = dd * g * dd;
      const Array<double, 3> s = matrices({rd, gd});
      std::vector<double> w(9);
      get_sqroot_sigp(s, w.data());
      const Dense W = Dense::from_colmajor(w.data(), 3, 3, 3);
      const Dense t = transpose(W) * plus(rd, gd) * W;
      if (e >= numbers.small) {
        EXPECT_TRUE(same_matrix(t, Dense::identity(3)));
        continue;
      }
      // the raised direction is the last: scaled by 1 / sqrt(small) only
      Dense want = Dense::identity(3);
      want(3, 3) = e / numbers.small;
      for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) EXPECT_NEAR(t(i, j), want(i, j), 1e-10) << i << j;
      EXPECT_NEAR(t(3, 3), e / numbers.small, 1e-9 * e / numbers.small);
    }
  }
}

TEST(PoolBetaPenalty, UniformAtTwoAndTheModeAtTheMean) {
  std::vector<double> v = {0.1, 0.5, 0.9, 0.0, 1.0};
  EXPECT_NEAR(eig_betapen(5, 2.0, 1e-4, v.data()), 0.0, 1e-12);
  // values outside [eps, 1 - eps] are moved to the bounds in place
  EXPECT_EQ(v[3], 1e-4);
  EXPECT_EQ(v[4], 1.0 - 1e-4);
  const double nu = 10.0, m = 0.3, a = 1 + (nu - 2) * m, b = 1 + (nu - 2) * (1 - m);
  const double lnf = (a - 1) * std::log(m) + (b - 1) * std::log(1 - m) - (std::lgamma(a) + std::lgamma(b) - std::lgamma(nu));
  std::vector<double> at = {m, m, m, m};
  EXPECT_NEAR(eig_betapen(4, nu, 1e-4, at.data()), -4 * lnf, 1e-12);
}

}  // namespace
}  // namespace tvn::test
