// The scale of the traits and covariables: the floors of the parameters,
// the pivot order of their factors and the tolerances of the covariance
// inverses are relative to the raw variance of each row's trait (for a
// coefficient of a random regression over the largest square of its basis
// function), so a trait or control variable recorded in another unit gives
// the same parameters in that unit.
#include <cmath>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/levels.h"
#include "common/means.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/phimat.h"
#include "covariance/param.h"
#include "param_fixture.h"

namespace tvn::test {
namespace {

class Scale : public ParamFixture {
 protected:
  // two traits with standard deviations 1 and sd2, an animal matrix of
  // variances 0.5 and 0.3 sd2^2 and correlation 0.4, a residual likewise
  void two_traits(double sd2) {
    reset_records();
    options.batchrun = true;
    const double c = 0.4 * std::sqrt(0.5 * 0.3) * sd2, v = 0.3 * sd2 * sd2;
    setup(2, {{0.5, c, v}, {0.5, c, v}}, {2, 2});
    means.tr_var.alloc(2);
    means.nrec.alloc(2);
    means.nrec.fill(100);
    means.tr_var(1) = 1.0;
    means.tr_var(2) = sd2;
    covs2parvec(true);
  }
};

TEST_F(Scale, ParametersFollowTheUnitOfTheTrait) {
  two_traits(1.0);
  const std::vector<double> x1 = estimates.parvec.vec();
  const std::vector<bool> logs1(estimates.parlogs.begin(), estimates.parlogs.end());
  // trait 2 on smaller and larger scales: its variance relative to its raw
  // variance stays the smaller one, so the factor keeps its order of pivots
  for (const double sd2 : {1e-2, 1e-6, 1e2, 1e6}) {
    SCOPED_TRACE(sd2);
    two_traits(sd2);
    ASSERT_EQ(estimates.parvec.size(), static_cast<int64_t>(x1.size()));
    for (int32_t p = 1; p <= estimates.nparm; ++p) {
      EXPECT_EQ(static_cast<bool>(estimates.parlogs(p)), logs1[p - 1]) << p;
      // a factor element of trait 2's row carries its unit; on the log scale its log
      const bool row2 = estimates.index(estimates.iparnos(3, p), estimates.iparnos(1, p)) == 2;
      const double want = !row2 ? x1[p - 1] : estimates.parlogs(p) ? x1[p - 1] + std::log(sd2) : x1[p - 1] * sd2;
      EXPECT_NEAR(estimates.parvec(p), want, 1e-12 * (1 + std::fabs(want))) << p;
    }
    for (int32_t k = 0; k <= 1; ++k) {
      int32_t ipos = k == 0 ? 0 : estimates.nrparm;
      bool invalid = true;
      const std::vector<double> c = back(k, ipos, invalid);
      EXPECT_FALSE(invalid) << k;
      EXPECT_NEAR(c[3], 0.3 * sd2 * sd2, 1e-12 * sd2 * sd2) << k;
    }
    // the floor of trait 2's factor diagonal: half the log of psmall times its raw variance
    const diag_floors f = diag_floor(1, 2);
    EXPECT_NEAR(f.logmin, 0.5 * std::log(numbers.psmall * sd2 * sd2), 1e-12);
    EXPECT_NEAR(f.plain, numbers.psmall * sd2, 1e-15 * sd2);
  }
}

// A random regression on the powers 1 and t of a control variable recorded
// at 8, 10, 12 and 14 (years) or at those times 12 (months) or 365 (days),
// the coefficients' covariance matrix K = [7.8 -0.485; -0.485 0.0513] in
// years, D K D with D = diag(1, 1/c) in the unit c, a trait of standard
// deviation 2.9. The slope's row has the trait's raw variance over the
// largest t^2 as its scale: its floor follows the unit, and the factor keeps
// its pivot order (the slope first: 0.0513 is 1.2 times its scale, 7.8 0.93
// times the intercept's) with the slope's row divided by c.
TEST_F(Scale, CoefficientsOfAControlVariableFollowItsUnit) {
  const double sd = 2.9;
  for (const double c : {1.0, 12.0, 365.0}) {
    SCOPED_TRACE(c);
    reset_records();
    options.batchrun = true;
    setup(1, {{1.7}, {7.8, -0.485 / c, 0.0513 / (c * c)}}, {1, 2});
    options.randreg = true;
    model.ksfit.alloc(1, 1);
    model.ksfit(1, 1) = 2;
    model.nnq.alloc(1);
    model.nnq(1) = 1;
    model.kqrun.alloc_b(Bounds{1, 2}, Bounds{0, 1});
    model.kqrun(1, 1) = 1;
    model.kkmeta.alloc_b(Bounds{0, 1});
    model.kkmeta(1) = 1;
    phimat.nphi = 1;
    phimat.kkphi.alloc(4, 1);
    phimat.kkphi(1, 1) = 1;
    phimat.kkphi(2, 1) = 0;  // powers
    phimat.phi.alloc(4, 2, 1);
    levels.mm_nlev.alloc(1);
    levels.mm_nlev(1) = 4;
    for (int32_t l = 1; l <= 4; ++l) {
      phimat.phi(l, 1, 1) = 1;
      phimat.phi(l, 2, 1) = (6 + 2 * l) * c;
    }
    means.tr_var.alloc(1);
    means.nrec.alloc(1);
    means.tr_var(1) = sd;
    means.nrec(1) = 108;
    EXPECT_NEAR(row_scale(1, 1), sd * sd, 1e-14);
    const double s2 = sd * sd / (14 * c * 14 * c);
    EXPECT_NEAR(row_scale(1, 2), s2, 1e-14 * s2);
    EXPECT_NEAR(row_scale(0, 1), sd * sd, 1e-14);
    EXPECT_TRUE(rows_of_coefficients(1));
    EXPECT_FALSE(rows_of_coefficients(0));
    const diag_floors f = diag_floor(1, 2);
    EXPECT_NEAR(f.logmin, numbers.xlsmall + 0.5 * std::log(s2), 1e-12);
    EXPECT_NEAR(f.plain, numbers.psmall * std::sqrt(s2), 1e-15 * std::sqrt(s2));
    // the factor of K in the pivot order it chooses
    estimates.index.alloc_b(Bounds{1, 2}, Bounds{0, 1});
    std::vector<double> a = {7.8, -0.485 / c, 0.0513 / (c * c)};
    const std::vector<double> scale = row_scales(1, 2);
    bool rep = false, stp = false;
    cholesky(a.data(), numbers.psmall, 2, 2, -1, 1, true, true, rep, stp, scale.data());
    EXPECT_FALSE(rep || stp);
    EXPECT_EQ(estimates.index(1, 1), 2);
    EXPECT_EQ(estimates.index(2, 1), 1);
    // rows 1 (intercept) and 2 (slope): L22 = sqrt(K22), L12 = K12 / L22, L11 the rest
    const double l22 = std::sqrt(0.0513) / c, l12 = -0.485 / std::sqrt(0.0513);
    EXPECT_NEAR(a[ihmii(2, 2) - 1], l22, 1e-14 * l22);
    EXPECT_NEAR(a[ihmssf(1, 2, 2) - 1], l12, 1e-14);
    EXPECT_NEAR(a[ihmii(1, 2) - 1], std::sqrt(7.8 - l12 * l12), 1e-14);
    // a start of intercept and slope correlated 0.99999: the slope's pivot,
    // after the intercept's, is below its limit and set to 0.01 times its
    // scale, the value the message gives
    clear_screen();
    std::vector<double> b = {30, 0.99999 * std::sqrt(30 * 0.0513) / c, 0.0513 / (c * c)};
    cholesky(b.data(), numbers.psmall, 2, 2, -1, 1, true, true, rep, stp, scale.data());
    EXPECT_TRUE(rep);
    EXPECT_FALSE(stp);
    EXPECT_EQ(estimates.index(1, 1), 1);
    EXPECT_NEAR(b[ihmii(2, 2) - 1], std::sqrt(0.01 * s2), 1e-14 * std::sqrt(s2));
    const std::string text = screen_text();
    const size_t at = text.find("Automatic fix: setting this pivot to");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NEAR(std::stod(text.substr(at + 36)), 0.01 * s2, 1e-14 * s2) << text;
    EXPECT_NE(text.find("= 0.01 times the \"raw\" variance of its trait over the largest square of its basis function"),
              std::string::npos)
        << text;
  }
}

TEST_F(Scale, InversesInTheUnitsOfTheirRows) {
  // variances 2 and 3e-10 with correlation 0.5: the plain pivoting drops
  // the second pivot at the operational zero, the scaled inverse does not
  const double v2 = 3e-10, c = 0.5 * std::sqrt(2 * v2);
  const std::vector<double> a = {2, c, v2}, scale = {1.0, 1e-10};
  std::vector<double> plain = a, inv = a, eig(2);
  double logdet = 0;
  int32_t rank = 0;
  djvxhf(plain.data(), logdet, numbers.zero, rank, 2, false);
  EXPECT_EQ(rank, 1);
  for (const bool eigen : {false, true}) {
    SCOPED_TRACE(eigen ? "scaled_ginverse" : "scaled_djvxhf");
    inv = a;
    if (eigen) scaled_ginverse(inv.data(), eig.data(), logdet, numbers.zero, rank, 2, scale.data());
    else scaled_djvxhf(inv.data(), logdet, numbers.zero, rank, 2, scale.data());
    EXPECT_EQ(rank, 2);
    const double det = 2 * v2 - c * c;
    EXPECT_NEAR(logdet, std::log(det), 1e-12);
    // a * inv = identity
    EXPECT_NEAR(a[0] * inv[0] + a[1] * inv[1], 1.0, 1e-12);
    EXPECT_NEAR(a[0] * inv[1] + a[1] * inv[2], 0.0, 1e-12 / std::sqrt(v2));
    EXPECT_NEAR(a[1] * inv[1] + a[2] * inv[2], 1.0, 1e-12);
  }
}

}  // namespace
}  // namespace tvn::test
