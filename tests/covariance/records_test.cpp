// The covariance inverses written into the records passed in: two parameter
// vectors evaluated side by side, and output arrays that follow a change of
// the parameterisation.
#include <cmath>
#include <vector>

#include "covariance/covinv.h"
#include "param_fixture.h"

namespace tvn::test {
namespace {

class InverseRecords : public ParamFixture {
 protected:
  // Two traits with a full residual and one full random effect, recorded
  // together, alone and trait 1 twice ("INDESCR").
  void two_traits() {
    setup(2, {{40, 5, 30}, {20, 4, 15}}, {2, 2});
    combis({{1, 1}, {1, 0}, {0, 1}, {2, 1}});
    residualvars.repeat_resids = "INDESCR";
    covs2parvec(true);
  }
  // The parameter vector moved by a multiple of a fixed pattern.
  std::vector<double> moved(double f) const {
    std::vector<double> x(estimates.parvec.vec());
    for (size_t p = 0; p < x.size(); ++p) x[p] += f * (0.1 + 0.05 * static_cast<double>(p % 3));
    return x;
  }
  static void same(const randomvars_t& a, const randomvars_t& b) {
    EXPECT_EQ(a.sigs.vec(), b.sigs.vec());
    EXPECT_EQ(a.detran.vec(), b.detran.vec());
    EXPECT_EQ(a.td0.vec(), b.td0.vec());
    EXPECT_EQ(a.td.vec(), b.td.vec());
    EXPECT_EQ(a.trran1.vec(), b.trran1.vec());
    EXPECT_TRUE(a.lltd.vec() == b.lltd.vec());
  }
  static void same(const residualvars_t& a, const residualvars_t& b) {
    EXPECT_EQ(a.sige.vec(), b.sige.vec());
    EXPECT_EQ(a.varvecres.vec(), b.varvecres.vec());
    EXPECT_EQ(a.eei.vec(), b.eei.vec());
    EXPECT_EQ(a.detres.vec(), b.detres.vec());
    EXPECT_TRUE(a.zzdiag.vec() == b.zzdiag.vec());
    EXPECT_EQ(a.rd0.vec(), b.rd0.vec());
    EXPECT_EQ(a.rd.vec(), b.rd.vec());
    EXPECT_EQ(a.rdr.vec(), b.rdr.vec());
    EXPECT_EQ(a.trres1.vec(), b.trres1.vec());
    EXPECT_TRUE(a.llrd.vec() == b.llrd.vec());
    EXPECT_TRUE(a.llrd2.vec() == b.llrd2.vec());
  }
  static void evaluate(randomvars_t& re, residualvars_t& res, std::vector<double>& x) {
    bool fail = true, ifail = true;
    int32_t kc = 0;
    rinverse(res, x.data(), static_cast<int32_t>(x.size()), 1, ifail);
    g_inverse(re, x.data(), static_cast<int32_t>(x.size()), 1, kc, fail);
    ASSERT_FALSE(fail || ifail);
  }
};

TEST_F(InverseRecords, TwoPointsSideBySideAsOneAfterTheOther) {
  two_traits();
  std::vector<double> x1 = moved(0.0), x2 = moved(1.0);
  // one after the other, in the analysis' records
  evaluate(randomvars, residualvars, x1);
  const randomvars_t re1 = randomvars;
  const residualvars_t res1 = residualvars;
  evaluate(randomvars, residualvars, x2);
  const randomvars_t re2 = randomvars;
  const residualvars_t res2 = residualvars;
  // side by side, interleaved, in records of their own (empty: the
  // routines size them)
  randomvars_t a, b;
  residualvars_t ra = residualvars, rb = residualvars;
  ra.eei.clear();
  rb.rd.clear();
  bool fail = true, ifail = true;
  int32_t kc = 0;
  rinverse(ra, x1.data(), estimates.nparm, 1, ifail);
  rinverse(rb, x2.data(), estimates.nparm, 1, ifail);
  g_inverse(a, x1.data(), estimates.nparm, 1, kc, fail);
  g_inverse(b, x2.data(), estimates.nparm, 1, kc, fail);
  ASSERT_FALSE(fail || ifail);
  same(a, re1);
  same(b, re2);
  same(ra, res1);
  same(rb, res2);
  EXPECT_NE(a.detran(1), b.detran(1));
  EXPECT_NE(ra.detres(1), rb.detres(1));
  // the analysis' records hold the last sequential point still
  same(randomvars, re2);
}

// A run that turns to the canonical form after its first evaluations: the
// derivative blocks move (residual and random-effect terms under the same
// numbers) and the arrays sized for the first form are re-sized. The traces
// are then the derivatives of the log determinants.
TEST_F(InverseRecords, ArraysFollowTheSwitchToTheCanonicalForm) {
  two_traits();
  // sized for the first form: random-effect terms after the residual ones
  const int32_t m = numbers.mfit;
  randomvars.td.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{estimates.ngdstrt + 1, estimates.ngdend});
  residualvars.rd0.alloc(m, m, estimates.nrdend);
  std::vector<double> x = moved(0.0);
  evaluate(randomvars, residualvars, x);
  EXPECT_EQ(randomvars.td.lbound(3), estimates.nrparm + 1);
  options.penalize = true;
  penalties.can_form = "ORIGINAL";
  covs2parvec(false);
  ASSERT_EQ(estimates.para_form(1), "CanonDec");
  ASSERT_EQ(estimates.ngdstrt, 0);
  std::vector<double> c(estimates.parvec.vec());
  evaluate(randomvars, residualvars, c);
  const randomvars_t re = randomvars;
  const residualvars_t res = residualvars;
  const double h = 1e-6;
  for (int32_t p = 1; p <= estimates.nparm; ++p) {
    std::vector<double> up = c, dn = c;
    up[p - 1] += h;
    dn[p - 1] -= h;
    randomvars_t gu, gd;
    residualvars_t ru = residualvars, rd = residualvars;
    bool fail = true, ifail = true;
    int32_t kc = 0;
    g_inverse(gu, up.data(), estimates.nparm, 0, kc, fail);
    g_inverse(gd, dn.data(), estimates.nparm, 0, kc, fail);
    rinverse(ru, up.data(), estimates.nparm, 0, ifail);
    rinverse(rd, dn.data(), estimates.nparm, 0, ifail);
    EXPECT_NEAR((gu.detran(1) - gd.detran(1)) / (2 * h), re.trran1(p), 1e-6) << p;
    for (int32_t k = 1; k <= combinations.ncombi; ++k)
      EXPECT_NEAR((ru.detres(k) - rd.detres(k)) / (2 * h), res.trres1(p, k) / 3, 1e-6) << p << " " << k;
  }
}

}  // namespace
}  // namespace tvn::test
