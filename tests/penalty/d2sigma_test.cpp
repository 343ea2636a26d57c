// Second derivatives of covariance matrices with respect to pairs of
// parameters: hand cases and finite differences of Sigma(theta).
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "covariance/covariance.h"
#include "covariance/param_fixture.h"
#include "penalty/penalty.h"

namespace tvn::test {
namespace {

// Three matrices of order 3 (0 the residual); parameters 1..6 the residual's,
// 7..12 effect 1's, 13..18 effect 2's; factor derivatives set by hand.
class D2SigmaHand : public TvnTest {
 protected:
  void SetUp() override {
    TvnTest::SetUp();
    numbers.krand = 2;
    numbers.mfit = 3;
    model.kkfit.alloc_b(Bounds{0, 2});
    model.kkfit.fill(3);
    estimates.nparm = 18;
    estimates.para_form.alloc_b(Bounds{0, 2});
    estimates.para_form.fill("Cholesky");
    estimates.logdiagonals.alloc_b(Bounds{0, 2});
    estimates.index.alloc_b(Bounds{1, 3}, Bounds{0, 2});
    for (int32_t k = 0; k <= 2; ++k)
      for (int32_t i = 1; i <= 3; ++i) estimates.index(i, k) = i;
    estimates.iparnos.alloc(4, 18);
    int32_t p = 0;
    for (int32_t k = 0; k <= 2; ++k)
      for (int32_t c = 1; c <= 3; ++c)
        for (int32_t r = c; r <= 3; ++r) {
          ++p;
          estimates.iparnos(1, p) = k;
          estimates.iparnos(2, p) = c;
          estimates.iparnos(3, p) = r;
          estimates.iparnos(4, p) = 1;
        }
    randomvars.td0.alloc_b(Bounds{1, 3}, Bounds{1, 3}, Bounds{7, 18});
    penalties.ddsig.alloc(3, 3, 18);
    penalties.ddsig.fill(0.5);  // must not enter where it does not belong
  }
  // factor derivative of a random-effect parameter: unit at (r, c)
  void unit(int32_t p, int32_t r, int32_t c) { randomvars.td0(r, c, p) = 1.0; }
  std::vector<double> d2(int32_t i, int32_t j, int32_t k, int32_t n, bool& zero) {
    std::vector<double> d(static_cast<size_t>(n) * n, -1.0);
    get_d2sigma(i, j, k, n, zero, d.data());
    return d;
  }
  // the matrix with the given non-zero elements (i, j, value)
  static std::vector<double> only(int32_t n, std::initializer_list<std::array<double, 3>> e) {
    std::vector<double> m(static_cast<size_t>(n) * n, 0.0);
    for (const auto& v : e) m[(static_cast<size_t>(v[0]) - 1) + (static_cast<size_t>(v[1]) - 1) * n] = v[2];
    return m;
  }
};

TEST_F(D2SigmaHand, FormsPairsAndTheLogScale) {
  bool zero = false;
  // element forms: the zero matrix, for every matrix and the phenotypic one
  for (const char* f : {"Variance", "Original"}) {
    estimates.para_form.fill(f);
    for (int32_t k = -1; k <= 2; ++k) {
      EXPECT_EQ(d2(8, 9, k, 3, zero), only(3, {})) << f << k;
      EXPECT_TRUE(zero);
    }
  }
  estimates.para_form.fill("Cholesky");
  // factor derivatives at (2,1) and (3,1): ones at (2,3) and (3,2)
  unit(8, 2, 1);
  unit(9, 3, 1);
  EXPECT_EQ(d2(8, 9, 1, 3, zero), only(3, {{2, 3, 1}, {3, 2, 1}}));
  EXPECT_FALSE(zero);
  EXPECT_EQ(d2(9, 8, 1, 3, zero), only(3, {{2, 3, 1}, {3, 2, 1}}));
  // i = j an off-diagonal element: 2 e_r e_r', with or without log diagonals
  EXPECT_EQ(d2(8, 8, 1, 3, zero), only(3, {{2, 2, 2}}));
  estimates.logdiagonals(1) = 1;
  EXPECT_EQ(d2(8, 8, 1, 3, zero), only(3, {{2, 2, 2}}));
  // a diagonal element on the log scale adds dSigma/dtheta
  randomvars.td0(1, 1, 7) = 2.0;
  EXPECT_EQ(d2(7, 7, 1, 3, zero), only(3, {{1, 1, 8.5}, {1, 2, 0.5}, {1, 3, 0.5}, {2, 1, 0.5}, {2, 2, 0.5},
                                           {2, 3, 0.5}, {3, 1, 0.5}, {3, 2, 0.5}, {3, 3, 0.5}}));
  // no factor derivative and no log term
  EXPECT_EQ(d2(10, 12, 1, 3, zero), only(3, {}));
  EXPECT_TRUE(zero);
  // order below the leading dimension: the leading blocks alone
  EXPECT_EQ(d2(8, 8, 1, 2, zero), only(2, {{2, 2, 2}}));
  // phenotypic matrix: parameters of two matrices, or of one in its own form
  EXPECT_EQ(d2(3, 9, -1, 3, zero), only(3, {}));
  EXPECT_TRUE(zero);
  estimates.para_form(0) = "Variance";
  unit(14, 2, 1);
  unit(15, 3, 1);
  EXPECT_EQ(d2(14, 15, -1, 3, zero), only(3, {{2, 3, 1}, {3, 2, 1}}));
  EXPECT_FALSE(zero);
  // a form with no rule
  estimates.para_form(1) = "CanonDec";
  EXPECT_STOP(d2(8, 9, 1, 3, zero), "pen4der2");
  EXPECT_NE(screen_text().find("CanonDec"), std::string::npos);
}

class D2SigmaFd : public ParamFixture {
 protected:
  // Sigma_k at the parameter vector (k = -1: the sum of all matrices)
  std::vector<double> sigma(int32_t k) {
    std::vector<double> s(static_cast<size_t>(numbers.mfit) * numbers.mfit, 0.0);
    int32_t ipos = 0;
    bool inv = false;
    for (int32_t m = 0; m <= numbers.krand; ++m) {
      const auto c = back(m, ipos, inv);
      EXPECT_FALSE(inv);
      if (m == k || k < 0)
        for (size_t z = 0; z < s.size(); ++z) s[z] += c[z];
    }
    return s;
  }
  void derivative_matrices() {
    int32_t kcurr = 0;
    bool fail = true, ifail = true;
    g_inverse(&estimates.parvec(1), estimates.nparm, 1, kcurr, fail);
    rinverse(&estimates.parvec(1), estimates.nparm, 1, ifail);
    ASSERT_FALSE(fail || ifail);
  }
  // every pair of parameters of one matrix, against finite differences
  void expect_pairs(int32_t k, double h) {
    const int32_t n = numbers.mfit, np = estimates.nparm;
    derivative_matrices();
    auto& x = estimates.parvec;
    for (int32_t i = 1; i <= np; ++i)
      for (int32_t j = i; j <= np; ++j) {
        const int32_t m = estimates.iparnos(1, i);
        if (m != estimates.iparnos(1, j) || (k >= 0 && m != k)) continue;
        std::vector<double> fd(static_cast<size_t>(n) * n, 0.0);
        for (int s = 0; s < 4; ++s) {
          const double si = s < 2 ? h : -h, sj = s % 2 == 0 ? h : -h;
          x(i) += si;
          x(j) += sj;
          const auto v = sigma(k);
          x(i) -= si;
          x(j) -= sj;
          for (size_t z = 0; z < fd.size(); ++z) fd[z] += (si * sj > 0 ? 1 : -1) * v[z] / (4 * h * h);
        }
        std::vector<double> d(fd.size());
        bool zero = false;
        get_d2sigma(i, j, k, n, zero, d.data());
        bool all0 = true;
        for (size_t z = 0; z < fd.size(); ++z) {
          EXPECT_NEAR(d[z], fd[z], 1e-5) << "k " << k << " pair " << i << "," << j << " element " << z;
          all0 = all0 && d[z] == 0.0;
        }
        EXPECT_EQ(zero, all0);
      }
  }
};

TEST_F(D2SigmaFd, CholeskyFactorsWithLogDiagonalsAndMixedForms) {
  // pivoted factors of order 3; the first effect on the log scale
  for (bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "residual Original, effects Cholesky" : "all Cholesky");
    reset_records();
    setup(3, {{1.2, 0.4, 0.1, 2.0, 0.3, 1.6}, {0.7, 0.2, -0.1, 1.1, 0.25, 0.9}, {0.5, 0.1, 0.0, 0.8, 0.2, 1.3}},
          {3, 3, 3});
    combis({{1, 1, 1}});
    options.penalize = true;
    penalties.no_canon = true;
    options.principal = true;
    options.emalgorithm = mixed;
    estimates.logdiagonals(1) = 1;
    covs2parvec(true);
    ASSERT_EQ(estimates.para_form(0), mixed ? "Original" : "Cholesky");
    ASSERT_EQ(estimates.para_form(1), "Cholesky");
    ASSERT_EQ(estimates.nparm, 18);
    for (int32_t k = -1; k <= 2; ++k) expect_pairs(k, 1e-4);
  }
}

}  // namespace
}  // namespace tvn::test
