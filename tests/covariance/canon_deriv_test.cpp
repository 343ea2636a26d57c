// Derivative matrices of the canonical pair G = T Lambda T', R = T (I - Lambda) T'
// against finite differences in the parameter vector.
#include <cmath>

#include "covinv_fixture.h"

namespace tvn::test {
namespace {

// Both matrices of the pair depend on the same six parameters, so each parameter has a derivative
// in G and in R. The tests run the inversion with derivatives on and compare them with central
// differences of the pair worked out directly.
class CanonDerivTest : public CovFixture {
 protected:
  // x = scaled eigenvalues, then T by columns; q = 2
  void SetUp() override {
    CovFixture::SetUp();
    covariance_model(2, 2, 2);
    matrix_order(0, 2);
    matrix_order(1, 2);
    matrix_order(2, 2);
    estimates.para_form.fill("CanonDec");
    estimates.npreres = 0;
    estimates.nparm = 6;
    options.penalize = true;
    // The eigenvalues used below, 0.25 and 0.6, lie well inside these bounds, and so do their
    // small shifts.
    penalties.ceig_min = 1e-4;
    penalties.ceig_max = 1 - 1e-4;
  }
  // Takes the eigenvalues on their natural scale and stores them on the scale named by form,
  // leaving other names unscaled. For LOGISTIC, 0.25 is stored as log(0.25 / 0.75), about -1.099.
  void set_x(const char* form, double l1, double l2) {
    penalties.can_form = form;
    const auto sc = [&](double l) {
      const std::string f = form;
      return f == "LOGARITH" ? std::log(l) : f == "LOGISTIC" ? std::log(l / (1 - l)) : l;
    };
    x6_ = {sc(l1), sc(l2), 1.2, 0.3, -0.4, 0.9};
  }
  // the matrix of the pair at x: which 1 = T Lambda T', 0 = T (I - Lambda) T'
  static Dense pair(const std::vector<double>& x, int which) {
    // The scale comes from the shared penalties record, so set_x must have run before this is
    // called.
    const std::string f = penalties.can_form;
    double lam[2];
    for (int i = 0; i < 2; ++i)
      lam[i] = f == "LOGARITH" ? std::exp(x[i]) : f == "LOGISTIC" ? 1 / (1 + std::exp(-x[i])) : x[i];
    // T is stored by columns, so its first row is x[2], x[4]. For eigenvalues 0.25 and 0.6,
    // element (1,1) of G is 1.44 * 0.25 + 0.16 * 0.6 = 0.456 and that of R is 1.144; they add up
    // to 1.6, the same element of T T'.
    const double T[2][2] = {{x[2], x[4]}, {x[3], x[5]}};
    Dense m(2);
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b)
        for (int c = 0; c < 2; ++c) m(a + 1, b + 1) += T[a][c] * (which ? lam[c] : 1 - lam[c]) * T[b][c];
    return m;
  }
  // Needs a positive determinant, which holds as long as T is regular and both weights are
  // positive.
  static double logdet2(const Dense& m) { return std::log(m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)); }
  // Supplies the matrices straight from pair(): G for effect 1, R for the residual, and for effect
  // 2 the one chosen by the argument. Like a real conversion it moves ipos past the parameters it
  // used.
  covsource_t pair_source(int which_for_k2) {
    return [which_for_k2](double* x, int32_t k, int32_t& ipos, int32_t n, double* cov, bool& inv) {
      const std::vector<double> xv(x, x + 6);
      const auto m = pair(xv, k == 1 ? 1 : k == 2 ? which_for_k2 : 0).colmajor(n);
      std::copy(m.begin(), m.end(), cov);
      ipos += 6;
      inv = false;
    };
  }
  std::vector<double> x6_;
};

TEST_F(CanonDerivTest, RandomEffectPairMatchesFiniteDifferences) {
  // a blank or unknown scale is taken as "ORIGINAL" by the conversion, so
  // its derivatives are those of the eigenvalues themselves
  for (const char* form : {"ORIGINAL", "LOGARITH", "LOGISTIC", "", "OTHER"}) {
    SCOPED_TRACE(form);
    set_x(form, 0.25, 0.6);
    options.randreg = true;  // effect 2 is the complement
    estimates.ngdstrt = 0;
    estimates.ngdend = 6;
    auto& rv = randomvars;
    // The arrays ending in cc take the derivatives of the complement; the others take those of
    // effect 1.
    for (auto* a : {&rv.td, &rv.td0, &rv.tdcc, &rv.td0cc}) a->alloc(2, 2, 6);
    rv.trran1.alloc(6);
    rv.trran1cc.alloc(6);
    rv.lltd.alloc(2, 2, 6);
    rv.sigs.alloc(2, 2, 2);
    rv.detran.alloc(2);
    penalties.ddsig.alloc(2, 2, 6);
    // A marker value, so that any write to the penalty copies would be seen at the end.
    penalties.ddsig.fill(-3);
    int32_t kc = 0;
    bool fail = true;
    g_inverse_detail::g_inverse_with(randomvars, x6_.data(), 6, 1, kc, fail, pair_source(0));
    ASSERT_FALSE(fail);
    // Central differences have an error of order h squared, and rounding adds about 1e-16 / h =
    // 1e-10, so the tolerances of 1e-7 and 1e-6 leave room for both.
    const double h = 1e-6;
    for (int32_t p = 1; p <= 6; ++p) {
      SCOPED_TRACE(p);
      std::vector<double> up = x6_, dn = x6_;
      up[p - 1] += h, dn[p - 1] -= h;
      for (int which : {1, 0}) {
        const Dense Gu = pair(up, which), Gd = pair(dn, which);
        const auto& d0 = which ? rv.td0 : rv.td0cc;
        const auto& tr = which ? rv.trran1 : rv.trran1cc;
        for (int a = 1; a <= 2; ++a)
          for (int b = 1; b <= 2; ++b)
            EXPECT_NEAR(d0(a, b, p), (Gu(a, b) - Gd(a, b)) / (2 * h), 1e-7);
        // The trace term is the derivative of the log determinant. On the original scale the first
        // eigenvalue gives 1 / 0.25 = 4 for G and -1 / 0.75 for R.
        EXPECT_NEAR(tr(p), (logdet2(Gu) - logdet2(Gd)) / (2 * h), 1e-6);
      }
    }
    EXPECT_EQ(penalties.ddsig(1, 1, 1), -3.0);  // no penalty copies in this form
  }
}

TEST_F(CanonDerivTest, ResidualSideMatchesFiniteDifferencesAndKeepsFailures) {
  set_x("LOGARITH", 0.25, 0.6);
  numbers.mobs = numbers.mobx = 2;
  numbers.nq_repeats = 2;
  combinations.ncombi = 2;
  combinations.nqcombi.alloc(2, 2);
  combinations.nncombi.alloc(2);
  // Only one of the four entries is zero, so one combination has both traits and the other a
  // single trait.
  combinations.nqcombi(1, 1) = 1, combinations.nqcombi(2, 1) = 1;
  combinations.nqcombi(1, 2) = 0, combinations.nqcombi(2, 2) = 1;
  combinations.nncombi(1) = 3, combinations.nncombi(2) = 1;
  auto& rv = residualvars;
  rv.eei.alloc(2, 2, 2);
  rv.detres.alloc(2);
  rv.zzdiag.alloc(2);
  estimates.nrdend = estimates.nrderivs = 6;
  rv.rd0.alloc(2, 2, 6);
  rv.rd.alloc(2, 2, 6, 2);
  rv.rdr.alloc(2, 2, 2, 6);
  rv.llrd.alloc(2, 2, 6, 2);
  rv.llrd2.alloc(6, 2);
  rv.llrdr.alloc(2, 6);
  rv.trres1.alloc(6, 2);
  bool ifail = true;
  rinverse_detail::rinverse_with(residualvars, x6_.data(), 6, 1, ifail, pair_source(0), tores());
  ASSERT_FALSE(ifail);
  // Copied because the calls in the loop work on the same record. rd0 is read from the record
  // itself, so calls without derivatives must leave it alone.
  const auto rdr = rv.rdr;
  const auto trres1 = rv.trres1;
  const double h = 1e-6;
  for (int32_t p = 1; p <= 6; ++p) {
    SCOPED_TRACE(p);
    std::vector<double> up = x6_, dn = x6_;
    up[p - 1] += h, dn[p - 1] -= h;
    const Dense Ru = pair(up, 0), Rd = pair(dn, 0);
    for (int a = 1; a <= 2; ++a)
      for (int b = 1; b <= 2; ++b)
        EXPECT_NEAR(rv.rd0(a, b, p), (Ru(a, b) - Rd(a, b)) / (2 * h), 1e-7);
    Array<double, 3> eu, ed;
    Vec<double> du, dd;
    rinverse_detail::rinverse_with(residualvars, up.data(), 6, 0, ifail, pair_source(0), tores());
    // Saved at once, since the call for the lower point overwrites both.
    eu = rv.eei, du = rv.detres;
    rinverse_detail::rinverse_with(residualvars, dn.data(), 6, 0, ifail, pair_source(0), tores());
    ed = rv.eei, dd = rv.detres;
    for (int32_t hh = 1; hh <= 2; ++hh) {
      // trres1 includes the number of records of the combination, 3 or 1, while detres does not,
      // so the count is divided out first.
      EXPECT_NEAR(trres1(p, hh) / combinations.nncombi(hh), (du(hh) - dd(hh)) / (2 * h), 1e-6);
      for (int a = 1; a <= 2; ++a)
        for (int b = 1; b <= 2; ++b)
          EXPECT_NEAR(rdr(a, b, hh, p), (eu(a, b, hh) - ed(a, b, hh)) / (2 * h), 1e-6);
    }
  }
  // a combination that fails its inversion stays failed through the derivative step
  const std::vector<double> xs = {std::log(0.25), std::log(0.6), 1, 1, 1, 1};  // T singular
  rinverse_detail::rinverse_with(residualvars, const_cast<double*>(xs.data()), 6, 1, ifail, pair_source(0), tores());
  EXPECT_TRUE(ifail);
}

}  // namespace
}  // namespace tvn::test
