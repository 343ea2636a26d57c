// The scale of the traits: the floors of the parameters and the tolerances
// of the covariance inverses are relative to the raw variance of each row's
// trait, so a trait recorded in another unit gives the same parameters in
// that unit.
#include <cmath>
#include <vector>

#include "common/eigen.h"
#include "common/means.h"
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
  // trait 2 on smaller scales: its variance stays the smaller one, so the
  // factor keeps its order of pivots
  for (const double sd2 : {1e-2, 1e-6}) {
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
