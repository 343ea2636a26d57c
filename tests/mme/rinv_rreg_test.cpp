// Residual matrices of random-regression subjects: R built from the steps of
// the control variable, its inverse, and its derivatives in the element and
// the factor forms against finite differences.
#include <cmath>

#include "common/packed.h"
#include "covariance/covinv.h"
#include "covariance/param.h"
#include "support/mme_builders.h"

namespace tvn::test {
namespace {

// Factors of the residual matrices of two traits in steps 1 and 2.
const Dense L1 = {{2.0, 0.0}, {0.6, 2.9}};
const Dense L2 = {{2.4, 0.0}, {0.2, 2.6}};

Dense lower_product(const Dense& l) { return l * transpose(l); }

class RinvRregTest : public MmeTest {
 protected:
  // Two traits, no effects; residual variances in two steps of a control
  // variable with three levels (levels 1, 2 in step 1, level 3 in step 2);
  // the residual parameters of both steps, three per step.
  void two_steps(const std::string& form, bool logdiag = false) {
    rreg_traits(2, 0, 0, 2, 0);
    for (int32_t t = 1; t <= 2; ++t) fixed(t, 1);
    model.kkmeta(0) = 1;
    finish_model(4, 2);
    steps_of_levels({1, 1, 2});
    auto& e = estimates;
    e.para_form.alloc_b(Bounds{0, 0});
    e.para_form(0) = form;
    e.logdiagonals.alloc_b(Bounds{0, 0});
    e.logdiagonals(0) = logdiag;
    e.index.alloc_b(Bounds{1, 4}, Bounds{0, 0});
    for (int32_t i = 1; i <= 4; ++i) e.index(i, 0) = (i - 1) % 2 + 1;
    e.nrparm1 = e.nrparm = e.nrderivs = e.nparm = 6;
    e.iparnos.alloc(4, 6);
    int32_t p = 0;
    for (int32_t s = 1; s <= 2; ++s)
      for (int32_t i = 1; i <= 2; ++i)
        for (int32_t j = i; j <= 2; ++j) {
          ++p;
          e.iparnos(1, p) = 0;
          e.iparnos(2, p) = i;
          e.iparnos(3, p) = j;
          e.iparnos(4, p) = s;
        }
    auto& rv = residualvars;
    rv.eevec.alloc(3, 2);
    rv.qqemat.alloc(2, 2, 6, 2);
    rv.detres.alloc(1);
    rv.trres1.alloc(6, 1);
    factors_ = {L1, L2};
    set_steps();
  }
  // eevec from the factors of the steps
  void set_steps() {
    for (int32_t s = 1; s <= 2; ++s) {
      const Dense R = lower_product(factors_[s - 1]);
      residualvars.eevec(1, s) = R(1, 1);
      residualvars.eevec(2, s) = R(1, 2);
      residualvars.eevec(3, s) = R(2, 2);
    }
  }
  // The covariance stage's derivative values of the factor form.
  void factor_derivatives() {
    const covsource_t source = [this](double*, int32_t, int32_t& ipos, int32_t, double* cov, bool& invalid) {
      factors_[std::max(estimates.mestep, 1) - 1].colmajor(cov, 2);
      ipos += 3;
      invalid = false;
    };
    const resvarsource_t tores = [](int32_t n, double* s) {
      lower_product(Dense::from_colmajor(s, n, n, n)).colmajor(s, n);
    };
    bool ifail = true;
    double x[1] = {0};
    rinverse_detail::rinverse_with(residualvars, x, 6, 1, ifail, source, tores);
    ASSERT_FALSE(ifail);
  }
  // Moves parameter p by d: an element of a step's matrix, or of its factor
  // (the logarithm of a diagonal element with log diagonals).
  void move(int32_t p, double d) {
    const auto& e = estimates;
    const int32_t s = e.iparnos(4, p), i = e.iparnos(2, p), j = e.iparnos(3, p);
    if (rtrim(e.para_form(0)) == "Cholesky") {
      double& l = factors_[s - 1](j, i);
      if (e.logdiagonals(0) && i == j) l *= std::exp(d);
      else l += d;
      set_steps();
    } else {
      residualvars.eevec(ihmssf(i, j, 2), s) += d;
    }
  }
  Dense inverse() {
    bool nodep = true;
    residualvars.detres(1) = 0.0;
    get_rinv_rreg(1, 0, false, true, false, nodep);
    return zig_block();
  }
  std::vector<Dense> factors_;
};

// Traits 1 and 2 at level 1, trait 1 at level 2, trait 2 at level 3.
const std::vector<MmeRec> four = {{1, 10.0, {}, {}, 1}, {2, 20.0, {}, {}, 1}, {1, 11.0, {}, {}, 2}, {2, 21.0, {}, {}, 3}};

TEST_F(RinvRregTest, DerivativesEqualFiniteDifferencesInEveryForm) {
  struct Case {
    const char* form;
    bool logdiag;
  };
  for (const Case& c : {Case{"Variance", false}, Case{"Cholesky", false}, Case{"Cholesky", true}}) {
    SCOPED_TRACE(testing::Message() << c.form << (c.logdiag ? " with log diagonals" : ""));
    reset_records();
    options.batchrun = true;
    two_steps(c.form, c.logdiag);
    if (rtrim(c.form) == "Cholesky") factor_derivatives();
    subject(four, 0);
    for (int32_t p = 1; p <= 6; ++p) {
      SCOPED_TRACE(testing::Message() << "parameter " << p);
      const double h = 1e-6;
      move(p, h);
      const Dense up = inverse();
      const double lup = residualvars.detres(1);
      move(p, -2 * h);
      const Dense dn = inverse();
      const double ldn = residualvars.detres(1);
      move(p, h);
      double big = 0;
      const Dense diff = up - dn;
      for (double v : diff.data()) big = std::max(big, std::fabs(v));
      // dR^-1/dtheta in zig; a parameter that moves no element of this
      // subject's R passes the subject over
      bool nodep = false;
      get_rinv_rreg(1, p, true, true, false, nodep);
      EXPECT_EQ(nodep, big == 0.0);
      if (nodep) continue;
      const Dense z = zig_block();
      for (int a = 1; a <= z.rows(); ++a)
        for (int b = 1; b <= z.cols(); ++b)
          EXPECT_NEAR(z(a, b), (up(a, b) - dn(a, b)) / (2 * h), 1e-7) << a << "," << b;
      // tr(R^-1 dR/dtheta) = d log|R| / dtheta, from the inverse kept in zig
      residualvars.trres1.fill(0.0);
      get_rinv_rreg(1, 0, false, true, false, nodep);
      get_rinv_rreg(1, p, false, false, false, nodep);
      EXPECT_NEAR(residualvars.trres1(p, 1), (lup - ldn) / (2 * h), 1e-7);
    }
  }
}

TEST_F(RinvRregTest, ResidualMatrixOfTheRecords) {
  two_steps("Variance");
  subject(four, 0);
  const Dense z = inverse();
  // equal levels covary by their step's matrix, different levels not at all
  const Dense S1 = lower_product(L1), S2 = lower_product(L2);
  const Dense R = {{S1(1, 1), S1(1, 2), 0, 0}, {S1(2, 1), S1(2, 2), 0, 0}, {0, 0, S1(1, 1), 0}, {0, 0, 0, S2(2, 2)}};
  const Dense inv = gauss_jordan_inverse(R);
  EXPECT_TRUE(same_elements(
      4, 4, [&](int a, int b) { return z(a, b); }, [&](int a, int b) { return inv(a, b); }));
  EXPECT_FALSE(residualvars.zigdiag);
  EXPECT_FALSE(ddvecs.llzig(1, 3));
  EXPECT_NEAR(residualvars.detres(1), std::log((S1(1, 1) * S1(2, 2) - S1(1, 2) * S1(1, 2)) * S1(1, 1) * S2(2, 2)),
              1e-12);

  // distinct levels only: diagonal, log |R| the sum of the logarithms
  subject({{1, 10.0, {}, {}, 1}, {1, 11.0, {}, {}, 3}}, 0);
  inverse();
  EXPECT_TRUE(residualvars.zigdiag);
  EXPECT_NEAR(residualvars.detres(1), std::log(S1(1, 1) * S2(1, 1)), 1e-12);
  // a parameter of step 2 on records in step 1 only
  subject({{1, 10.0, {}, {}, 1}, {2, 11.0, {}, {}, 2}}, 0);
  ddvecs.rdrr.fill(-5.0);
  bool nodep = false;
  get_rinv_rreg(1, 4, false, true, false, nodep);
  EXPECT_TRUE(nodep);
  EXPECT_EQ(ddvecs.rdrr(1, 1), -5.0);
  // the pattern alone: 1 where the element is the parameter's
  subject({{1, 10.0, {}, {}, 1}, {2, 11.0, {}, {}, 1}}, 0);
  get_rinv_rreg(1, 2, false, true, true, nodep);
  EXPECT_FALSE(nodep);
  EXPECT_EQ(ddvecs.rdrr(1, 2), 1.0);
  EXPECT_EQ(ddvecs.rdrr(2, 1), 1.0);
  EXPECT_EQ(ddvecs.rdrr(1, 1), 0.0);

  // one matrix for all levels
  model.rr_resvar = "HOM";
  subject({{1, 10.0, {}, {}, 3}}, 0);
  inverse();
  EXPECT_NEAR(ddvecs.zig(1, 1), 1 / S1(1, 1), 1e-12);
}

TEST_F(RinvRregTest, RepeatedRecordsAtOneLevel) {
  two_steps("Variance");
  const Dense S1 = lower_product(L1);
  // allowed: uncorrelated
  residualvars.repeat_rr0 = true;
  subject({{1, 10.0, {}, {}, 1}, {1, 11.0, {}, {}, 1}}, 0);
  inverse();
  EXPECT_TRUE(residualvars.zigdiag);
  EXPECT_NEAR(ddvecs.zig(2, 2), 1 / S1(1, 1), 1e-12);
  // otherwise perfectly correlated: a warning, then the rank stop
  residualvars.repeat_rr0 = false;
  numbers.nq = 1;
  EXPECT_STOP(inverse(), "Residual covariance matrix not of full rank !");
  EXPECT_NE(screen_text().find("found records for the same trait &"), std::string::npos);
  EXPECT_NE(screen_text().find("with the same value for \"time\""), std::string::npos);
  // a variance below the operational zero
  numbers.nq = 2;
  residualvars.eevec(1, 2) = 1e-9;
  subject({{1, 10.0, {}, {}, 3}}, 0);
  EXPECT_STOP(inverse(), "Residual covariance essentially zero !");
  model.rr_resvar = "FUN";
  EXPECT_STOP(inverse(), "FUN not yet");
}

// Diagonal residual matrices in the original form (EM runs) map their
// parameters to their elements, so their derivatives are found.
TEST_F(RinvRregTest, DiagonalOriginalFormParametersHaveDerivatives) {
  two_steps("Original");
  model.diagonal.alloc_b(Bounds{0, 0});
  model.diagonal(0) = true;
  model.krfit(0) = 2;
  model.cov.alloc_b(Bounds{1, 4}, Bounds{0, 0});
  const double var[4] = {4.0, 9.0, 5.0, 7.0};  // trait 1, 2 in step 1, then in step 2
  for (int32_t i = 1; i <= 4; ++i) model.cov(i, 0) = var[i - 1];
  auto& e = estimates;
  e.nrparm1 = e.nrparm = e.nparm = 4;
  e.parvec.alloc(4);
  e.parnames.alloc(4);
  e.iparnos.alloc(4, 4);
  e.iparnos.fill(1);
  e.jparnos.alloc_b(Bounds{1, 2}, Bounds{1, 2}, Bounds{0, 0}, Bounds{1, 2});
  int32_t npar = 0;
  for (int32_t s = 1; s <= 2; ++s) {
    e.mestep = s;
    covs2parvec_detail::transform_covs(0, npar, true);
  }
  ASSERT_EQ(npar, 4);
  const int32_t want[4][4] = {{0, 1, 1, 1}, {0, 2, 2, 1}, {0, 1, 1, 2}, {0, 2, 2, 2}};
  for (int32_t p = 1; p <= 4; ++p) {
    for (int32_t i = 1; i <= 4; ++i) EXPECT_EQ(e.iparnos(i, p), want[p - 1][i - 1]) << p;
    EXPECT_EQ(e.parvec(p), var[p - 1]);
  }
  for (int32_t s = 1; s <= 2; ++s) {
    residualvars.eevec(1, s) = var[2 * (s - 1)];
    residualvars.eevec(2, s) = 0.0;
    residualvars.eevec(3, s) = var[2 * (s - 1) + 1];
  }
  subject(four, 0);
  const Dense R0 = inverse();
  for (int32_t p = 1; p <= 4; ++p) {
    SCOPED_TRACE(testing::Message() << "parameter " << p);
    // dR^-1/dv = -1/v^2 at the records of the parameter's trait and step
    const int32_t t = want[p - 1][1], s = want[p - 1][3];
    const auto mine = [&](int32_t r) { return four[r - 1].t == t && model.me_runno(four[r - 1].level) == s; };
    bool nodep = true, any = false;
    for (int32_t r = 1; r <= 4; ++r) any = any || mine(r);
    get_rinv_rreg(1, p, true, true, false, nodep);
    EXPECT_EQ(nodep, !any);
    if (nodep) continue;
    for (int32_t r = 1; r <= 4; ++r)
      EXPECT_NEAR(ddvecs.zig(r, r), mine(r) ? -R0(r, r) * R0(r, r) : 0.0, 1e-12) << r;
  }
}

}  // namespace
}  // namespace tvn::test
