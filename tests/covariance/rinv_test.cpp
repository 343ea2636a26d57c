// Residual covariance inverses per trait combination, the record layouts of
// repeated records, random-regression residual steps and the residual
// derivative products.
#include <cmath>
#include <tuple>

#include "common/packed.h"
#include "covinv_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

using rinverse_detail::rinverse_with;

class RinvTest : public CovFixture {
 protected:
  // nq traits, residual R (and an optional permanent-environment matrix on
  // all traits), combinations given as record counts per trait.
  void residual(const Dense& R, const std::vector<std::vector<int32_t>>& combis, int32_t mobs,
                const Dense& pe = {}) {
    const int32_t nq = static_cast<int32_t>(R.rows());
    const int32_t krand = pe.empty() ? 0 : 1;
    covariance_model(krand, nq, nq);
    matrix_order(0, nq);
    give(0, R);
    if (!pe.empty()) {
      matrix_order(1, static_cast<int32_t>(pe.rows()));
      give(1, pe);
      model.kovrnd(1) = "PEQ";
      residualvars.peq_model = true;
      residualvars.krndpeq = 1;
    }
    numbers.mobs = mobs;
    numbers.mobx = mobs;
    numbers.nq_repeats = nq;
    const int32_t nc = static_cast<int32_t>(combis.size());
    combinations.ncombi = nc;
    combinations.nqcombi.alloc(nq, nc);
    combinations.nncombi.alloc(nc);
    for (int32_t h = 1; h <= nc; ++h) {
      combinations.nncombi(h) = h + 1;
      for (int32_t t = 1; t <= nq; ++t) combinations.nqcombi(t, h) = combis[h - 1][t - 1];
    }
    auto& rv = residualvars;
    rv.eei.alloc(mobs, mobs, nc);
    rv.detres.alloc(nc);
    rv.zzdiag.alloc(nc);
    estimates.nrparm1 = nparams(0);
    estimates.nrparm = nparams(0) + (krand ? nparams(1) : 0);
  }
  void alloc_derivs() {
    auto& rv = residualvars;
    const int32_t nd = estimates.nrparm, nc = combinations.ncombi, mx = numbers.mobx;
    estimates.nrdend = estimates.nrderivs = estimates.nparm = nd;
    rv.rd0.alloc(numbers.mfit, numbers.mfit, nd);
    rv.rd.alloc(mx, mx, nd, nc);
    rv.rdr.alloc(mx, mx, nc, nd);
    rv.llrd.alloc(mx, mx, nd, nc);
    rv.llrd2.alloc(nd, nc);
    rv.llrdr.alloc(nc, nd);
    rv.trres1.alloc(nd, nc);
  }
  bool run(int32_t lder) {
    bool ifail = true;
    rinverse_with(residualvars, x_, 0, lder, ifail, source(), tores());
    return ifail;
  }
  // eei(., ., h) against a row-major hand inverse
  void expect_inverse(int32_t h, const Dense& inv, double logdet) {
    SCOPED_TRACE(testing::Message() << "combination " << h);
    const int32_t mx = numbers.mobx;
    for (int32_t i = 1; i <= mx; ++i)
      for (int32_t j = 1; j <= mx; ++j) {
        const bool in = i <= inv.rows() && j <= inv.rows();
        EXPECT_NEAR(residualvars.eei(i, j, h), in ? inv(i, j) : 0.0, 1e-12) << i << "," << j;
      }
    EXPECT_NEAR(residualvars.detres(h), logdet, 1e-12);
  }
};

// R = [[4,2,0],[2,3,1],[0,1,2]], det 12, inverse [[5,-4,2],[-4,8,-4],[2,-4,8]]/12.
const Dense R3 = {{4, 2, 0}, {2, 3, 1}, {0, 1, 2}};

TEST_F(RinvTest, EveryTraitCombinationGetsTheInverseOfItsSubmatrix) {
  residual(R3, {{1, 1, 1}, {1, 0, 1}, {0, 1, 0}, {1, 1, 0}, {2, 1, 1}}, 3);
  // the last combination has 4 records, more than mobx = 3: left untouched
  residualvars.eei.fill(7.0);
  residualvars.detres.fill(7.0);
  ASSERT_FALSE(run(0));
  expect_inverse(1, {{5 / 12.0, -4 / 12.0, 2 / 12.0}, {-4 / 12.0, 8 / 12.0, -4 / 12.0},
                     {2 / 12.0, -4 / 12.0, 8 / 12.0}},
                 std::log(12.0));
  expect_inverse(2, {{0.25, 0}, {0, 0.5}}, std::log(8.0));
  expect_inverse(3, {{1 / 3.0}}, std::log(3.0));
  expect_inverse(4, {{3 / 8.0, -2 / 8.0}, {-2 / 8.0, 4 / 8.0}}, std::log(8.0));
  EXPECT_EQ(residualvars.eei(1, 1, 5), 7.0);
  EXPECT_EQ(residualvars.detres(5), 7.0);
  // a multivariate combination is never marked diagonal, even with one trait
  for (int32_t h = 1; h <= 4; ++h) EXPECT_FALSE(residualvars.zzdiag(h));
  EXPECT_FALSE(residualvars.zzzdiag);
  // the components by rows of the upper triangle
  const double vv[6] = {4, 2, 0, 3, 1, 2};
  for (int32_t p = 1; p <= 6; ++p) EXPECT_EQ(residualvars.varvecres(p), vv[p - 1]);
  EXPECT_EQ(residualvars.sige(2, 1), 2.0);
  EXPECT_FALSE(model.identity(0));
}

TEST_F(RinvTest, FactorFormGivesTheSameInversesAsTheElements) {
  residual(R3, {{1, 1, 1}}, 3);
  estimates.para_form(0) = "Variance";
  // factor of R3 by rows: (2), (1, sqrt2), (0, 1/sqrt2, sqrt(3/2))
  give(0, {{2, 0, 0}, {1, std::sqrt(2.0), 0}, {0, 1 / std::sqrt(2.0), std::sqrt(1.5)}});
  ASSERT_FALSE(run(0));
  EXPECT_NEAR(residualvars.detres(1), std::log(12.0), 1e-12);
  EXPECT_NEAR(residualvars.eei(2, 2, 1), 8 / 12.0, 1e-12);
}

TEST_F(RinvTest, UnivariateRecordsAreDiagonal) {
  residual({{2.5}}, {{1}, {3}}, 3);
  model.anal_type = 1;
  ASSERT_FALSE(run(0));
  for (int32_t h = 1; h <= 2; ++h) EXPECT_TRUE(residualvars.zzdiag(h));
  EXPECT_TRUE(residualvars.zzzdiag);
  expect_inverse(2, {{0.4, 0, 0}, {0, 0.4, 0}, {0, 0, 0.4}}, 3 * std::log(2.5));
  expect_inverse(1, {{0.4}}, std::log(2.5));
}

TEST_F(RinvTest, RecordLayoutsOfRepeatedRecords) {
  const double se[4] = {4, 1, 1, 3};      // R, column-major 2 x 2
  const double sr[4] = {0.5, 0.2, 0.2, 0.7};
  const int32_t nrec[2] = {2, 3};
  std::vector<double> v(15);
  const auto V = [&](int32_t i, int32_t j) { return v[ihmssf(i, j, 5) - 1]; };
  struct Case {
    const char* layout;
    double aligned, other;  // (t1 record i, t2 record k): k = i, k != i
  };
  // "ZEROALL": the elements between traits are cleared, whatever v held
  for (const Case& c : {Case{"XXXXXXX", 1.0, 1.0}, Case{"INDESCR", 1.2, 1.2}, Case{"ALIGNED", 1.2, 0.2},
                        Case{"ZEROALL", 0.0, 0.0}}) {
    SCOPED_TRACE(c.layout);
    residualvars.repeat_resids = c.layout;
    std::fill(v.begin(), v.end(), -1.0);
    get_sigres(5, 2, 2, nrec, se, sr, v.data());
    EXPECT_EQ(V(1, 1), 4.5);
    EXPECT_EQ(V(3, 3), 3.7);
    EXPECT_EQ(V(1, 2), 0.5);   // same trait: the permanent-environment variance
    EXPECT_EQ(V(3, 5), 0.7);
    EXPECT_DOUBLE_EQ(V(1, 3), c.aligned);  // records (1,1), (2,1)
    EXPECT_DOUBLE_EQ(V(2, 4), c.aligned);  // records (1,2), (2,2)
    EXPECT_DOUBLE_EQ(V(1, 4), c.other);    // (1,1), (2,2)
    EXPECT_DOUBLE_EQ(V(2, 3), c.other);
    EXPECT_DOUBLE_EQ(V(2, 5), c.other);
    EXPECT_FALSE(residualvars.zigdiag);
  }
  // record times decide
  residualvars.repeat_resids = "TSELECT";
  residualvars.iitime.alloc(5);
  const int32_t times[5] = {1, 2, 2, 1, 3};
  for (int i = 1; i <= 5; ++i) residualvars.iitime(i) = times[i - 1];
  get_sigres(5, 2, 2, nrec, se, sr, v.data());
  EXPECT_DOUBLE_EQ(V(1, 4), 1.2);
  EXPECT_DOUBLE_EQ(V(2, 3), 1.2);
  EXPECT_DOUBLE_EQ(V(1, 3), 0.2);
  // one trait: diagonal unless the records covary
  const int32_t one[1] = {2};
  const double sr0[1] = {0}, se1[1] = {2};
  get_sigres(2, 1, 1, one, se1, sr0, v.data());
  EXPECT_TRUE(residualvars.zigdiag);
  const double sr1[1] = {0.5};
  get_sigres(2, 1, 1, one, se1, sr1, v.data());
  EXPECT_FALSE(residualvars.zigdiag);
}

// Two records of each of two traits, layout "XXXXXXX", no permanent
// environment: V has eigenvalues 1, 1 and those of [[1, 2r],[2r, 1]], so it is
// singular at r = 0.5 and indefinite beyond.
struct SingularCase {
  double r12;
  const char* first;
};

using SingularCombination = CaseTest<RinvTest, SingularCase>;

TEST_P(SingularCombination, IsAFlagWithItsReport) {
  const SingularCase& c = GetParam();
  residual({{1, c.r12}, {c.r12, 1}}, {{1, 1}, {2, 2}, {1, 0}}, 4);
  options.repeatedtrue = true;
  residualvars.detres.fill(-5);
  EXPECT_TRUE(run(0));
  const std::string s = screen_text();
  EXPECT_NE(s.find(std::string("***** ERROR : Residual covariance matrix ") + c.first), std::string::npos) << s;
  EXPECT_NE(s.find("      Combination   =  2  2"), std::string::npos) << s;
  EXPECT_NE(s.find("--> this occurs mostly for analyses with repeated records"), std::string::npos);
  EXPECT_NE(log_text().find("Dimension   =   4 Rank        =   "), std::string::npos);
  EXPECT_NE(residualvars.detres(1), -5.0);  // reached before the failure
  EXPECT_EQ(residualvars.detres(3), -5.0);  // the loop ends at the failure
}

INSTANTIATE_TEST_SUITE_P(Rinv, SingularCombination,
                         ::testing::Values(SingularCase{0.5, "not of full rank"},
                                           SingularCase{0.6, "not positive definite"}),
                         named_by([](const SingularCase& c) { return std::string(c.first); }));

TEST_F(RinvTest, InvalidParametersFixedIdentityAndRecordTimes) {
  residual(R3, {{1, 1, 1}}, 3);
  invalid_[0] = true;
  EXPECT_TRUE(run(0));
  invalid_.clear();
  // record times: R is formed, no combination inverse
  options.carry_tvar = true;
  residualvars.detres.fill(-5);
  EXPECT_FALSE(run(0));
  EXPECT_EQ(residualvars.sige(3, 3), 2.0);
  EXPECT_EQ(residualvars.detres(1), -5.0);
  options.carry_tvar = false;
  // an identity R is noticed at the evaluation that meets it only, and the
  // model's option is left as given
  give(0, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  EXPECT_FALSE(run(0));
  EXPECT_TRUE(residualvars.sige_identity);
  EXPECT_FALSE(model.identity(0));
  give(0, R3);
  EXPECT_FALSE(run(0));
  EXPECT_FALSE(residualvars.sige_identity);
  EXPECT_NE(residualvars.eei(1, 2, 1), 0.0);
  // a residual fixed at the identity gives unit inverses
  model.identity(0) = true;
  fixparameters.fixedrand(0) = true;
  EXPECT_FALSE(run(0));
  EXPECT_EQ(residualvars.eei(3, 3, 1), 1.0);
  EXPECT_EQ(residualvars.eei(1, 2, 1), 0.0);
  EXPECT_EQ(residualvars.detres(1), 0.0);
  EXPECT_EQ(residualvars.varvecres(2), 1.0);
  model.anal_type = 5;
  EXPECT_STOP(run(0), "rinverse");
}

TEST_F(RinvTest, PermanentEnvironmentMatrixOnTraitPositions) {
  // effect on traits 1 and 3 of three, traits 1..1 with repeated records
  residual(R3, {{2, 0, 1}}, 3, {{0.5, 0.1}, {0.1, 0.3}});
  model.kqrun(1, 1) = 1;
  model.kqrun(2, 1) = 3;
  numbers.nq_repeats = 1;
  estimates.nrparm = estimates.nrparm1 + 2;
  ASSERT_FALSE(run(0));
  EXPECT_EQ(residualvars.sigr(1, 1), 0.5);
  EXPECT_EQ(residualvars.sigr(1, 3), 0.1);
  EXPECT_EQ(residualvars.sigr(3, 3), 0.0);  // both beyond the repeated traits
  EXPECT_EQ(residualvars.sigr(2, 2), 0.0);
  EXPECT_EQ(residualvars.varvecres(7), 0.5);
  EXPECT_EQ(residualvars.varvecres(8), 0.1);
  // records (1,1), (1,2), (3,1): V = [[4.5, 0.5, 0], [0.5, 4.5, 0], [0, 0, 2]]
  expect_inverse(1, {{4.5 / 20, -0.5 / 20, 0}, {-0.5 / 20, 4.5 / 20, 0}, {0, 0, 0.5}},
                 std::log(20.0 * 2));
}

// Derivative products against finite differences of the stored inverses:
// rdr = d(V^-1)/dq and trres1 / subjects = d log|V| / dq, for every
// combination and parameter, in each record layout, with a permanent
// environment effect on both traits.
class DerivativeProducts : public CaseTest<RinvTest, std::tuple<const char*, const char*>> {};

TEST_P(DerivativeProducts, MatchFiniteDifferences) {
  const auto& [layout, form] = GetParam();
  const Dense R = {{4, 1}, {1, 3}};
  const Dense PE = {{0.6, 0.2}, {0.2, 0.5}};
  const std::vector<std::vector<int32_t>> combis = {{2, 1}, {1, 2}, {0, 2}, {1, 0}};
  residual(R, combis, 3, PE);
  residualvars.repeat_resids = layout;
  estimates.para_form(0) = form;
  const bool chol = std::string(form) == "Cholesky";
  // the Cholesky form covers the residual matrix; the effect stays elementwise
  const Dense L = {{2, 0}, {0.5, std::sqrt(3 - 0.25)}};
  // with a factor for the residual, the effect comes as a factor too
  estimates.para_form(1) = chol ? "Variance" : "Original";
  const auto pe_given = [&](const Dense& m) { return chol ? cholesky(m) : m; };
  if (chol) give(0, L);
  give(1, pe_given(PE));
  alloc_derivs();
  ASSERT_FALSE(run(1));
  auto& rv = residualvars;
  const Array<double, 4> rdr = rv.rdr;
  const Mat<double> trres1 = rv.trres1;
  const Array<double, 4> rd = rv.rd;
  const Array<double, 3> eei0 = rv.eei;
  const int32_t nc = combinations.ncombi;
  // parameters: R (1,1), (1,2), (2,2) or L (1,1), (2,1), (2,2); then PE (1,1), (1,2), (2,2)
  const int32_t pi[6] = {1, 1, 2, 1, 1, 2}, pj[6] = {1, 2, 2, 1, 2, 2};
  const double h = 1e-6;
  for (int32_t p = 1; p <= 6; ++p) {
    SCOPED_TRACE(testing::Message() << "parameter " << p);
    Array<double, 3> up, dn;
    Vec<double> dup, ddn;
    for (int sgn : {1, -1}) {
      Dense Rm = chol ? L : R, Pm = PE;
      Dense& M = p <= 3 ? Rm : Pm;
      const int32_t a = pi[p - 1], b = pj[p - 1];
      if (p <= 3 && chol) M(b, a) += sgn * h;  // factor element (row j, column i)
      else M(a, b) += sgn * h, M(b, a) = M(a, b);
      give(0, Rm);
      give(1, pe_given(Pm));
      ASSERT_FALSE(run(0));
      (sgn > 0 ? up : dn) = rv.eei;
      (sgn > 0 ? dup : ddn) = rv.detres;
    }
    for (int32_t hh = 1; hh <= nc; ++hh) {
      int32_t nn = 0;
      for (int32_t t = 1; t <= 2; ++t) nn += combinations.nqcombi(t, hh);
      const double dlog = (dup(hh) - ddn(hh)) / (2 * h);
      EXPECT_NEAR(trres1(p, hh) / combinations.nncombi(hh), dlog, 1e-6) << "combination " << hh;
      EXPECT_EQ(bool(rv.llrd2(p, hh)), std::abs(dlog) > 1e-9 || bool(rv.llrd2(p, hh)));
      for (int32_t i = 1; i <= nn; ++i)
        for (int32_t j = 1; j <= nn; ++j) {
          EXPECT_NEAR(rdr(i, j, hh, p), (up(i, j, hh) - dn(i, j, hh)) / (2 * h), 1e-6)
              << "combination " << hh << " (" << i << "," << j << ")";
          // rd V^-1 = -rdr
          double s = 0;
          for (int32_t l = 1; l <= nn; ++l) s += rd(i, l, p, hh) * eei0(l, j, hh);
          EXPECT_NEAR(s, -rdr(i, j, hh, p), 1e-12);
        }
    }
    give(0, chol ? L : R);
    give(1, pe_given(PE));
  }
}

INSTANTIATE_TEST_SUITE_P(Rinv, DerivativeProducts,
                         ::testing::Combine(::testing::Values("XXXXXXX", "INDESCR", "ALIGNED", "ZEROALL"),
                                            ::testing::Values("Original", "Cholesky")),
                         named_by([](const std::tuple<const char*, const char*>& c) {
                           return std::string(std::get<0>(c)) + "_" + std::get<1>(c);
                         }));

TEST_F(RinvTest, ElementDerivativeMatricesAndTheirOrder) {
  residual(R3, {{1, 1, 0}}, 3);
  alloc_derivs();
  ASSERT_FALSE(run(1));
  auto& rv = residualvars;
  const int32_t pi[6] = {1, 1, 1, 2, 2, 3}, pj[6] = {1, 2, 3, 2, 3, 3};
  for (int32_t p = 1; p <= 6; ++p)
    for (int32_t a = 1; a <= 3; ++a)
      for (int32_t b = 1; b <= 3; ++b) {
        const bool one = (a == pi[p - 1] && b == pj[p - 1]) || (b == pi[p - 1] && a == pj[p - 1]);
        EXPECT_EQ(rv.rd0(a, b, p), one ? 1.0 : 0.0) << p;
      }
  // trait 3 has no records in the combination: its parameters give no products
  for (int32_t p : {3, 5, 6}) {
    EXPECT_FALSE(rv.llrd2(p, 1));
    EXPECT_FALSE(rv.llrdr(1, p));
    EXPECT_EQ(rv.trres1(p, 1), 0.0);
  }
  EXPECT_TRUE(rv.llrd2(1, 1));
  // d log|R12| / dR11 = R12^-1(1,1) = 3/8, times the 2 subjects of the combination
  EXPECT_NEAR(rv.trres1(1, 1), 2 * 3 / 8.0, 1e-12);
  // diagonal residual matrix: three parameters
  model.diagonal(0) = true;
  rv.rd0.fill(-1);
  ASSERT_FALSE(run(1));
  EXPECT_EQ(rv.rd0(2, 2, 2), 1.0);
  EXPECT_EQ(rv.rd0(1, 2, 2), 0.0);
  EXPECT_EQ(rv.rd0(3, 3, 3), 1.0);
  EXPECT_EQ(rv.rd0(1, 1, 4), 0.0);
}

TEST_F(RinvTest, UnivariateDerivativeTakesTheDiagonalCase) {
  residual({{2.0}}, {{3}}, 3);
  model.anal_type = 1;
  alloc_derivs();
  ASSERT_FALSE(run(1));
  auto& rv = residualvars;
  EXPECT_DOUBLE_EQ(rv.rdr(2, 2, 1, 1), -0.25);
  EXPECT_EQ(rv.rdr(1, 2, 1, 1), 0.0);
  EXPECT_DOUBLE_EQ(rv.trres1(1, 1), 2 * 3 * 0.5);  // subjects x nn x D / R
}

TEST_F(RinvTest, CholeskyPermanentEnvironmentStopsAfterTheResidual) {
  residual({{4, 1}, {1, 3}}, {{1, 1}}, 2, {{0.5, 0}, {0, 0.5}});
  estimates.para_form.fill("Cholesky");
  give(0, {{2, 0}, {0.5, std::sqrt(2.75)}});
  give(1, {{std::sqrt(0.5), 0}, {0, std::sqrt(0.5)}});
  alloc_derivs();
  EXPECT_STOP(run(1), "opt not tested");
  EXPECT_NE(residualvars.rd0(1, 1, 1), 0.0);
}

// Random regression: residual matrices per step, and the derivatives of
// R(s) = L L' with respect to the elements of L (log scale on the diagonal).
TEST_F(RinvTest, RandomRegressionResidualSteps) {
  covariance_model(0, 2, 2);
  matrix_order(0, 2);
  model.anal_type = 4;
  model.rr_resteps = 2;
  // step 2 pivots trait 2 first: its factor in trait order has column 1 on
  // rows 2, 1 and column 2 on row 1
  const Dense L1 = {{2, 0}, {0.5, 1.5}}, L2 = {{0.3, 0.9}, {0.8, 0}};
  estimates.index(3, 0) = 2;
  estimates.index(4, 0) = 1;
  give(0, L1, 1);
  give(0, L2, 2);
  estimates.para_form(0) = "Cholesky";
  estimates.logdiagonals(0) = true;
  auto& rv = residualvars;
  rv.eevec.alloc(3, 2);
  rv.qqemat.alloc(2, 2, 3, 2);
  int32_t seen[2] = {-1, -1};
  auto src = source();
  auto watch = [&](double* x, int32_t k, int32_t& ipos, int32_t n, double* c, bool& inv) {
    seen[estimates.mestep - 1] = ipos;
    src(x, k, ipos, n, c, inv);
  };
  bool ifail = true;
  rinverse_with(residualvars, x_, 0, 1, ifail, watch, tores());
  ASSERT_FALSE(ifail);
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[1], 3);  // the second step reads on from the first
  EXPECT_EQ(estimates.mestep, 3);
  const double e1[3] = {4, 1, 2.5}, e2[3] = {0.9, 0.24, 0.64};
  for (int32_t p = 1; p <= 3; ++p) {
    EXPECT_DOUBLE_EQ(rv.eevec(p, 1), e1[p - 1]);
    EXPECT_DOUBLE_EQ(rv.eevec(p, 2), e2[p - 1]);
    EXPECT_DOUBLE_EQ(rv.varvecres(p), e1[p - 1]);
    EXPECT_DOUBLE_EQ(rv.varvecres(3 + p), e2[p - 1]);
  }
  EXPECT_DOUBLE_EQ(rv.sige(2, 2), 0.64);
  // parameters per step: log L(1,1), L(2,1), log L(2,2)
  const double h = 1e-6;
  const int32_t prow[2][3] = {{1, 2, 2}, {2, 1, 1}}, pc[3] = {1, 1, 2};
  for (int32_t s = 1; s <= 2; ++s)
    for (int32_t p = 1; p <= 3; ++p) {
      const int32_t* pr = prow[s - 1];
      Dense up = s == 1 ? L1 : L2, dn = up;
      double& u = up(pr[p - 1], pc[p - 1]);
      double& d = dn(pr[p - 1], pc[p - 1]);
      if (p != 2) u *= std::exp(h), d *= std::exp(-h);  // the diagonals, on the log scale
      else u += h, d -= h;
      const Dense Su = up * transpose(up), Sd = dn * transpose(dn);
      for (int32_t a = 1; a <= 2; ++a)
        for (int32_t b = 1; b <= 2; ++b)
          EXPECT_NEAR(rv.qqemat(a, b, p, s), (Su(a, b) - Sd(a, b)) / (2 * h), 1e-8)
              << s << " " << p;
    }
  // zero residual covariances: only the variances count, and only they have derivatives
  combinations.rrmecovs0 = true;
  rv.qqemat.fill(-9);
  rv.varvecres.fill(-9);
  give(0, {{2, 0}, {0, 1.5}}, 1);
  rinverse_with(residualvars, x_, 0, 1, ifail, source(), tores());
  EXPECT_DOUBLE_EQ(rv.varvecres(1), 4);
  EXPECT_DOUBLE_EQ(rv.varvecres(2), 2.25);
  EXPECT_DOUBLE_EQ(rv.varvecres(3), 0.9);  // step 2 keeps its covariance
  EXPECT_DOUBLE_EQ(rv.eevec(2, 1), 0);
  // the second parameter of step 1 is log L(2,2): 2 L(2,2)^2 at (2,2) only
  EXPECT_DOUBLE_EQ(rv.qqemat(2, 2, 2, 1), 2 * 2.25);
  EXPECT_DOUBLE_EQ(rv.qqemat(1, 1, 2, 1), 0.0);
  EXPECT_EQ(rv.qqemat(1, 1, 3, 1), -9.0);
}

}  // namespace
}  // namespace tvn::test
