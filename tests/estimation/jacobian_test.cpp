// Jacobian of the Cholesky parameterisation: 1 x 1 answers by hand, the
// 2 x 2 block, the second-derivative terms, and on a two-trait model with
// pivoting and log diagonals the chain rule against finite differences of a
// quadratic log L in the covariance elements.
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/packed.h"
#include "common/records.h"
#include "dense_fixture.h"
#include "estimation/aireml.h"
#include "estimation/jacobian.h"

namespace tvn {
namespace {

class JacobianTest : public test::DenseRemlFixture {
 protected:
  // residual and random-effect matrices in the "Variance" form
  void model_of(int q, const std::vector<double>& r, const std::vector<double>& g) {
    setup(q, {r, g}, {q, q});
    covs2parvec(true);
    alloc_aireml(estimates.nparm);
  }
  std::vector<double> parvec() const { return estimates.parvec.vec(); }
};

TEST_F(JacobianTest, OneByOneByHand) {
  // Sigma = u^2 (u = 1.5) or u = exp(x); gradient g, AI element a on the
  // covariance scale
  const double g = 0.7, a = -0.3, u = 1.5;
  struct Case {
    bool logdiag, second;
    const char* method;
    double der1, der2;
  } cases[] = {
      {false, false, "newjacob", 2 * u * g, -4 * u * u * a},
      {false, false, "spsjacob", 2 * u * g, -4 * u * u * a},
      {false, true, "spsjacob", 2 * u * g, -(4 * u * u * a + 2 * g)},
      {true, false, "newjacob", 2 * u * u * g, -4 * std::pow(u, 4) * a},
      {true, true, "spsjacob", 2 * u * u * g, -(4 * std::pow(u, 4) * a + 4 * u * u * g)},
  };
  for (const Case& c : cases) {
    reset_records();
    options.batchrun = true;
    setup(1, {{u * u}}, {1});
    covs2parvec(true);
    alloc_aireml(1);
    if (c.logdiag) {
      estimates.logdiagonals(0) = true;
      estimates.parvec(1) = std::log(u);
    }
    const double before = estimates.parvec(1);
    derivs.devl1(1) = g;
    derivs.devl2(1) = a;
    jacob_var2chol(c.second, c.method);
    EXPECT_NEAR(derivs.der1(1), c.der1, 1e-13) << c.method << c.logdiag << c.second;
    EXPECT_NEAR(derivs.der2(1), c.der2, 1e-13) << c.method << c.logdiag << c.second;
    EXPECT_EQ(estimates.parvec(1), before);
    EXPECT_FALSE(derivs.jdentity);
    EXPECT_EQ(derivs.der22(1), c.second ? 2 * g : 0.0);
  }
}

TEST_F(JacobianTest, IdentityWithoutVarianceForm) {
  setup(2, {{40, 5, 30}, {20, 4, 15}}, {2, 2});
  options.principal = true;  // every matrix "Cholesky"
  covs2parvec(true);
  alloc_aireml(estimates.nparm);
  const auto x = estimates.parvec.vec();
  for (int32_t i = 1; i <= 6; ++i) derivs.devl1(i) = i;
  for (int32_t i = 1; i <= 21; ++i) derivs.devl2(i) = 0.5 * i;
  jacob_var2chol(false, "newjacob");
  EXPECT_TRUE(derivs.jdentity);
  for (int32_t i = 1; i <= 6; ++i) EXPECT_EQ(derivs.der1(i), i);
  for (int32_t i = 1; i <= 21; ++i) EXPECT_EQ(derivs.der2(i), -0.5 * i);
  EXPECT_EQ(estimates.parvec.vec(), x);
}

TEST_F(JacobianTest, TwoByTwoBlockAndItsSecondDerivatives) {
  // no pivoting (larger first variance): slots u11, u12, u22
  model_of(2, {9, 3, 5}, {1, 0, 1});
  const double u11 = estimates.parvec(1), u12 = estimates.parvec(2), u22 = estimates.parvec(3);
  ASSERT_EQ(estimates.index(1, 0), 1);
  Mat<double> j(6, 6);
  Vec<double> dv(6);
  dv.fill(1);
  int32_t c = 0;
  jacob_detail::get_newjacob(0, 1, c, j, dv);
  EXPECT_EQ(c, 3);
  const double want[3][3] = {{2 * u11, u12, 0}, {0, u11, 2 * u12}, {0, 0, 2 * u22}};
  for (int p = 1; p <= 3; ++p)
    for (int q = 1; q <= 6; ++q) EXPECT_EQ(j(p, q), q <= 3 ? want[p - 1][q - 1] : 0.0) << p << q;
  // second-derivative terms of the gradient (g11, g12, g22)
  derivs.devl1.fill(0);
  derivs.devl1(1) = 1.5;
  derivs.devl1(2) = -0.5;
  derivs.devl1(3) = 2.5;
  derivs.devl1(4) = 1.0;
  jacob_var2chol(true, "spsjacob");
  const int32_t n = 6;
  EXPECT_EQ(derivs.der22(ihmssf(1, 1, n)), 3.0);
  EXPECT_EQ(derivs.der22(ihmssf(1, 2, n)), -0.5);
  EXPECT_EQ(derivs.der22(ihmssf(2, 2, n)), 5.0);
  EXPECT_EQ(derivs.der22(ihmssf(3, 3, n)), 5.0);
  EXPECT_EQ(derivs.der22(ihmssf(1, 3, n)), 0.0);
  EXPECT_EQ(derivs.der22(ihmssf(4, 4, n)), 2.0);  // a diagonal of the second matrix: 2 g
}

TEST_F(JacobianTest, ChainRuleWithPivotingAndLogDiagonals) {
  // second variances larger: pivot order (2, 1); a small factor diagonal of
  // the random effect puts its diagonals on the log scale
  model_of(2, {40, 8, 60}, {0.05, 0.01, 0.3});
  ASSERT_EQ(estimates.index(1, 0), 2);
  ASSERT_TRUE(estimates.logdiagonals(1));
  const int32_t np = estimates.nparm;
  // log L = b's + 1/2 s'Fs in the covariance elements s: gradient b + Fs, Hessian F
  std::vector<double> b(np), f(static_cast<size_t>(np) * np);
  for (int32_t i = 0; i < np; ++i) {
    b[i] = 0.3 * (i + 1) - 1;
    for (int32_t k = 0; k < np; ++k) f[k * np + i] = (i == k ? -2.0 : 0.0) + 0.1 / (1 + i + k);
  }
  auto logl = [&](std::vector<double> x, std::vector<double>* grad) {
    bool inv = false;
    const std::vector<double> s = flat(covs_of(x.data(), inv));
    double l = 0;
    for (int32_t i = 0; i < np; ++i) {
      double fs = 0;
      for (int32_t k = 0; k < np; ++k) fs += f[k * np + i] * s[k];
      l += b[i] * s[i] + 0.5 * s[i] * fs;
      if (grad) (*grad)[i] = b[i] + fs;
    }
    return l;
  };
  const std::vector<double> x0 = parvec();
  std::vector<double> g(np);
  logl(x0, &g);
  for (int32_t i = 1; i <= np; ++i) {
    derivs.devl1(i) = g[i - 1];
    for (int32_t k = i; k <= np; ++k) derivs.devl2(ihmssf(i, k, np)) = f[(k - 1) * np + i - 1];
  }
  for (const char* method : {"newjacob", "spsjacob"}) {
    for (bool second : {false, true}) {
      if (second && std::string(method) == "newjacob") continue;
      jacob_var2chol(second, method);
      EXPECT_EQ(parvec(), x0);
      for (int32_t p = 1; p <= np; ++p) {
        const double h = 1e-5;
        std::vector<double> up = x0, dn = x0;
        up[p - 1] += h;
        dn[p - 1] -= h;
        const double fd = (logl(up, nullptr) - logl(dn, nullptr)) / (2 * h);
        EXPECT_NEAR(derivs.der1(p), fd, 1e-6 * (1 + std::abs(fd))) << method << p;
        if (!second) continue;
        up = dn = x0;
        up[p - 1] += 100 * h;
        dn[p - 1] -= 100 * h;
        // the exact Hessian of log L in the parameters is -der2
        std::vector<double> gu(np), gd(np);
        for (int32_t q = 1; q <= np; ++q) {
          std::vector<double> a = up, c = dn;
          auto d1 = [&](std::vector<double> y) {
            std::vector<double> yu = y, yd = y;
            yu[q - 1] += 100 * h;
            yd[q - 1] -= 100 * h;
            return (logl(yu, nullptr) - logl(yd, nullptr)) / (200 * h);
          };
          const double hess = (d1(a) - d1(c)) / (200 * h);
          EXPECT_NEAR(-derivs.der2(ihmssf(p, q, np)), hess, 1e-4 * (1 + std::abs(hess))) << p << "," << q;
        }
      }
    }
  }
  // without the second-derivative terms the two methods agree
  jacob_var2chol(false, "newjacob");
  const auto d1 = derivs.der2.vec();
  jacob_var2chol(false, "spsjacob");
  for (size_t i = 0; i < d1.size(); ++i) EXPECT_NEAR(derivs.der2.vec()[i], d1[i], 1e-12);
}

TEST_F(JacobianTest, RefusedMethodsAndSizes) {
  model_of(1, {4}, {1});
  EXPECT_STOP(jacob_var2chol(false, "oldjacob"), "unknown method for the Jacobian \"oldjacob\"");
  clear_screen();
  EXPECT_STOP(jacob_var2chol(true, "newjacob"), "spsjacob");
  // 65536 parameters stop before any matrix of that order is made
  clear_screen();
  estimates.nparm = 65536;
  EXPECT_STOP(jacob_var2chol(false, "newjacob"), "dimension too large for integer*4 adressing");
  EXPECT_NE(screen_text().find("limit is       65535"), std::string::npos);
}


// Eight traits, the residual and three random effects (144 parameters):
// the products of the transformation are large enough for the library to
// share them among its threads, which would change their sums. Many runs
// at 2, 4, 8 and 15 threads, every one with the bytes of one thread.
using JacobianStress = JacobianTest;

TEST_F(JacobianStress, EveryRunGivesTheTransformOfOneThread) {
  const int q = 8;
  std::vector<std::vector<double>> mats(4);  // upper triangles by rows
  for (int i = 1; i <= q; ++i)
    for (int j = i; j <= q; ++j)
      for (int k = 0; k < 4; ++k) mats[static_cast<size_t>(k)].push_back(i == j ? 10.0 * (k + 1) + i : 1.0 / (1 + k + std::abs(i - j)));
  setup(q, mats, {q, q, q, q});
  covs2parvec(true);
  alloc_aireml(estimates.nparm);
  const int32_t np = estimates.nparm;
  ASSERT_EQ(np, 4 * q * (q + 1) / 2);
  const int old = omp_get_max_threads();
  for (const char* method : {"newjacob", "spsjacob"}) {
    const auto transform = [&](int threads) {
      for (int32_t i = 1; i <= np; ++i) derivs.devl1(i) = std::sin(0.3 * i);
      for (int64_t k = 1; k <= int64_t{np} * (np + 1) / 2; ++k) derivs.devl2(k) = std::cos(0.7 * static_cast<double>(k));
      omp_set_num_threads(threads);
      jacob_var2chol(false, method);
      omp_set_num_threads(old);
      std::vector<double> v = derivs.der1.vec();
      const std::vector<double> d2 = derivs.der2.vec();
      v.insert(v.end(), d2.begin(), d2.end());
      return v;
    };
    const std::vector<double> one = transform(1);
    int differ = 0;
    for (const int threads : {2, 4, 8, 15})
      for (int run = 0; run < 4; ++run) differ += transform(threads) != one;
    EXPECT_EQ(differ, 0) << method << ": runs unlike the one-thread transform";
  }
}

}  // namespace
}  // namespace tvn
