// Parameter vector from covariance matrices and back, Cholesky factor,
// canonical decomposition, best point, partial autocorrelations, inverse.
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/packed.h"
#include "common/records.h"
#include "covariance/covariance.h"
#include "covariance/param.h"
#include "param_fixture.h"
#include "support/cases.h"
#include "support/dense.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::named_by;

using ParamTest = test::ParamFixture;

// The factoring tests in this file call cholesky directly and bypass setup(), so they allocate by
// hand the records it writes to. Column 0 of index belongs to matrix 0, and index(i, 0) is the row
// taken as the i-th pivot.
TEST_F(ParamTest, PivotedCholeskyKnownAnswers) {
  // variances 1, 4, 9: pivots in the order 3, 2, 1; factor diagonal 3, 2, 1
  numbers.krand = 0;
  estimates.index.alloc_b(Bounds{1, 3}, Bounds{0, 0});
  estimates.logdiagonals.alloc_b(Bounds{0, 0});
  model.diagonal.alloc_b(Bounds{0, 0});
  std::vector<double> a = {1, 0, 0, 4, 0, 9};
  bool rep, stp;
  // The fifth argument is -1 here and parlogs is not allocated yet. The later call that passes 0
  // marks log parameters from parlogs(1) on, so it needs the allocation first.
  cholesky(a.data(), 0.001, 3, 3, -1, 0, true, true, rep, stp);
  EXPECT_EQ(estimates.index(1, 0), 3);
  EXPECT_EQ(estimates.index(2, 0), 2);
  EXPECT_EQ(estimates.index(3, 0), 1);
  EXPECT_DOUBLE_EQ(a[ihmii(3, 3) - 1], 3.0);
  EXPECT_DOUBLE_EQ(a[ihmii(1, 3) - 1], 1.0);
  // reordering off: natural order; A = [4 2; 2 5] -> L = [2 0; 1 2]
  estimates.reorder = false;
  // With reordering on, the larger diagonal 5 would be the first pivot, so index(1, 0) = 1 shows
  // that the switch is honoured.
  std::vector<double> b = {4, 2, 5};
  cholesky(b.data(), 0.001, 2, 2, -1, 0, true, true, rep, stp);
  EXPECT_EQ(estimates.index(1, 0), 1);
  EXPECT_DOUBLE_EQ(b[0], 2.0);
  EXPECT_DOUBLE_EQ(b[1], 1.0);
  EXPECT_DOUBLE_EQ(b[2], 2.0);
  EXPECT_FALSE(rep || stp);
  // equal largest diagonals: the earlier row wins; a diagonal 0.2 < 0.25
  // switches to log diagonals
  estimates.reorder = true;
  estimates.parlogs.alloc(3);
  // The factor diagonals are 2 and 0.2. The small one alone switches the whole matrix, so the 2 is
  // stored as its logarithm as well, and parameters 1 and 3, the two diagonals, are both marked in
  // parlogs.
  std::vector<double> c = {4, 0, 0.04};
  cholesky(c.data(), 0.001, 2, 2, 0, 0, true, true, rep, stp);
  EXPECT_TRUE(estimates.logdiagonals(0));
  EXPECT_NEAR(c[0], std::log(2.0), 1e-14);
  EXPECT_NEAR(c[2], std::log(0.2), 1e-14);
  EXPECT_TRUE(estimates.parlogs(1) && estimates.parlogs(3));
  // The switch to logs stays in the record after the call, so it is cleared before an unrelated
  // matrix is factored.
  estimates.logdiagonals(0) = 0;
  std::vector<double> e2 = {9, 1, 9};
  cholesky(e2.data(), 0.001, 2, 2, -1, 0, true, true, rep, stp);
  EXPECT_EQ(estimates.index(1, 0), 1);
}

TEST_F(ParamTest, PivotsOfStartingValuesFixedOrStopped) {
  numbers.krand = 0;
  estimates.index.alloc_b(Bounds{1, 2}, Bounds{0, 0});
  estimates.logdiagonals.alloc_b(Bounds{0, 0});
  model.diagonal.alloc_b(Bounds{0, 0});
  model.krandom.alloc_b(Bounds{0, 0});
  bool rep, stp;
  std::vector<double> a = {1, 1.0, 0.95};  // second pivot -0.05
  estimates.reorder = false;
  cholesky(a.data(), 0.001, 2, 2, -1, 0, true, true, rep, stp);
  EXPECT_TRUE(rep);
  EXPECT_FALSE(stp);
  EXPECT_NE(screen_text().find("\"Invalid\" matrix of starting values: must be positive definite"), std::string::npos);
  // The pivot 0.95 - 1 * 1 = -0.05 is replaced by 0.01 and the factor holds its root, 0.1. The
  // caller learns of the change through rep, while stp stays false because the run can go on.
  EXPECT_NEAR(a[2], std::sqrt(0.01), 1e-14);
  // not the starting values: a negative pivot gives up silently
  std::vector<double> b = {1, 1.0, 0.95};
  cholesky(b.data(), 0.001, 2, 2, -1, 0, false, true, rep, stp);
  EXPECT_TRUE(stp);
  std::vector<double> c = {1, 1.0, 0.8};  // pivot -0.2: stop with the hint
  EXPECT_STOP(cholesky(c.data(), 0.001, 2, 2, -1, 0, true, true, rep, stp), "UPPER triangle");
}

// A starting pivot at its limit, to the digits of a parameter file, starts
// nowhere but at the bound of its parameter: it is repaired (to 0.01) as one
// below the limit is. Pivots above it, and those of a point of the search
// or of a continuation run, stay as they are.
TEST_F(ParamTest, StartingPivotAtItsLimitIsRepaired) {
  // In a 1 x 1 matrix the pivot is the element itself, so the expected factor is simply a root:
  // 0.1 after a repair to 0.01, otherwise the root of the given pivot. The third case lies above
  // 0.001 by rounding only and still counts as at the limit; 0.0011 does not.
  const struct {
    double pivot;
    bool start, continuation;
    double factor;  // the factor's diagonal
  } cases[] = {
      {0.0009, true, false, 0.1},
      {0.001, true, false, 0.1},
      {0.001000000000003, true, false, 0.1},
      {0.0011, true, false, std::sqrt(0.0011)},
      {0.001, false, false, std::sqrt(0.001)},
      {0.001, true, true, std::sqrt(0.001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pivot) + (c.start ? " start" : "") + (c.continuation ? " -c" : ""));
    // The cases share one test body, so records and options left by the previous case must go
    // before the new allocations and the continuation flag are set.
    reset_records();
    numbers.krand = 0;
    estimates.index.alloc_b(Bounds{1, 1}, Bounds{0, 0});
    estimates.logdiagonals.alloc_b(Bounds{0, 0});
    model.diagonal.alloc_b(Bounds{0, 0});
    model.krandom.alloc_b(Bounds{0, 0});
    options.batchrun = true;
    options.continew = c.continuation;
    std::vector<double> a = {c.pivot};
    bool rep = false, stp = false;
    cholesky(a.data(), 0.001, 1, 1, -1, 0, c.start, true, rep, stp);
    EXPECT_FALSE(stp);
    EXPECT_NEAR(a[0], c.factor, 1e-15);
  }
}

class RoundTrip : public CaseTest<ParamTest, const char*> {};

// Takes the matrices to parameters and back in one form. The order is fixed: setup() clears
// emalgorithm, so the options that select the form come after it and before covs2parvec. The
// form's name never reaches covs2parvec, so a further form needs its own option line here.
TEST_P(RoundTrip, EveryFormAndNames) {
  const char* form = GetParam();
  setup(2, {{40, 5, 30}, {20, 4, 15}, {5}}, {2, 2, 1});
  if (std::string(form) == "Cholesky") options.principal = true;
  if (std::string(form) == "Original") options.emalgorithm = true;
  covs2parvec(true);
  EXPECT_EQ(estimates.para_form(1), form);
  // Two full matrices of order 2 give 3 parameters each and the effect of order 1 gives one: 3 + 3
  // + 1 = 7.
  EXPECT_EQ(estimates.nparm, 7);
  EXPECT_EQ(estimates.nrparm, 3);
  // The 7 components are followed by 3 more, whose names carry a T; covnames(8) is the first of
  // them.
  EXPECT_EQ(estimates.nsigz, 7 + 3);
  // "Variance" and "Cholesky" both hold elements of a factor and share the CHOL names; only
  // "Original" holds the covariances themselves.
  const std::string code = std::string(form) == "Original" ? "COVS" : "CHOL";
  EXPECT_EQ(estimates.parnames(1), code + " Z 1 1    ");
  EXPECT_EQ(estimates.parnames(5), code + " A 1 2    ");
  EXPECT_EQ(estimates.covnames(8), "COVS T 1 1    ");
  // back() advances ipos past the parameters it has read, so the position runs 0, 3, 6, 7 and the
  // matrices must be read in order. inv starts as true to prove that a valid point clears it.
  int32_t ipos = 0;
  bool inv = true;
  auto r = back(0, ipos, inv);
  EXPECT_FALSE(inv);
  EXPECT_EQ(ipos, 3);
  expect_same(0, r, 2);
  ipos = estimates.nrparm;
  for (int32_t k = 1; k <= 2; ++k) {
    auto g = back(k, ipos, inv);
    EXPECT_FALSE(inv);
    expect_same(k, g, model.kkfit(k));
  }
  EXPECT_EQ(ipos, 7);
  if (std::string(form) == "Original") {
    // "ListofCovs" layout
    std::ifstream in("ListofCovs");
    std::string l1;
    std::getline(in, l1);
    EXPECT_EQ(l1, "   1  COVS Z 1 1           40.000000    ");
  }
}

INSTANTIATE_TEST_SUITE_P(Param, RoundTrip, ::testing::Values("Variance", "Cholesky", "Original"),
                         named_by([](const char* f) { return std::string(f); }));

TEST_F(ParamTest, ReducedRankAndDiagonalCounts) {
  setup(4, {{1, 0, 0, 0, 1, 0, 0, 1, 0, 1}, {4, 1, 0, 0, 3, 0, 0, 2, 0, 1}, {0.2, 3}}, {4, 4, 2},
        {false, false, true});
  // setup() makes the fitted rank equal to the order, so a reduced rank has to be set after it and
  // before the parameters are counted.
  model.krfit(1) = 2;
  options.principal = true;
  covs2parvec(true);
  // A factor of 4 rows and 2 columns has 4 + 3 = 7 elements on and below its diagonal. The count
  // of covariance components further down still takes all 10 of this matrix.
  EXPECT_EQ(estimates.nnparm(1), 7);   // rank 2 of order 4
  EXPECT_EQ(estimates.nnparm(2), 2);   // diagonal
  EXPECT_EQ(estimates.nsigs, 10 + 10 + 2);
  EXPECT_TRUE(estimates.logdiagonals(2));  // variance 0.2 < 0.25
  // The first parameter of matrix 2 follows the residual ones and the 7 of matrix 1.
  const int32_t p = estimates.nrparm + 7 + 1;
  EXPECT_NEAR(estimates.parvec(p), std::log(std::sqrt(0.2)), 1e-14);
  EXPECT_TRUE(estimates.parlogs(p));
  EXPECT_EQ(estimates.iparnos(1, p), 2);
}

// All matrices are 1 x 1, so parameter 1 is the residual, 2 is effect 1 and 3 is effect 2.
TEST_F(ParamTest, FixedAndEqualParameters) {
  setup(1, {{10}, {4}, {4}}, {1, 1, 1});
  fixparameters.fixedrand.alloc_b(Bounds{0, 2});
  fixparameters.samerand.alloc_b(Bounds{0, 2});
  fixparameters.fix_ivarno.alloc_b(Bounds{0, 1}, Bounds{0, 2});
  fixparameters.fixedrand(1) = true;
  fixparameters.fix_ivarno(0, 1) = -99;  // whole matrix fixed
  estimates.isamev.alloc_b(Bounds{0, 2});
  estimates.isamev.fill(-9);
  estimates.isamev(2) = 1;  // effect 2 shares the matrix of effect 1
  covs2parvec(true);
  EXPECT_FALSE(estimates.notfixed(2));
  EXPECT_TRUE(fixparameters.fixcovparm(2));
  EXPECT_TRUE(fixparameters.fixcovcomp(2));
  // Sharing a matrix does not mark a parameter as fixed: notfixed(3) stays true although its
  // partner, parameter 2, is fixed. The tie is kept in kparnos, where row 3 lists the parameter
  // itself and then parameter 2.
  EXPECT_TRUE(estimates.notfixed(1) && estimates.notfixed(3));
  EXPECT_EQ(estimates.kparnos(3, 1), 3);
  EXPECT_EQ(estimates.kparnos(3, 2), 2);
}

TEST_F(ParamTest, ZeroResidualCovarianceFixedSilently) {
  setup(2, {{40, 0, 30}, {20, 4, 15}}, {2, 2});
  combinations.pairs(2, 1) = 0;  // never recorded together: fixed silently
  covs2parvec(true);
  // Parameter 2 is the residual covariance, as the elements run (1,1), (1,2), (2,2).
  EXPECT_TRUE(residualvars.fixres(2));
  EXPECT_EQ(screen_text().find("Residual covariance specified as zero"), std::string::npos);
}

// The pair count of 10 from setup() is left as it is, so the same zero is still fixed but now also
// reported.
TEST_F(ParamTest, ZeroResidualCovarianceOfTraitsRecordedTogetherIsReported) {
  setup(2, {{40, 0, 30}, {20, 4, 15}}, {2, 2});
  covs2parvec(true);
  EXPECT_TRUE(residualvars.fixres(2));
  EXPECT_NE(screen_text().find("Residual covariance specified as zero"), std::string::npos);
}

TEST_F(ParamTest, InvalidPointsAreFlags) {
  setup(2, {{40, 5, 30}, {20, 4, 15}}, {2, 2});
  // The elements themselves must be the parameters here. In a factor form, changing an
  // off-diagonal element would still give a valid matrix.
  options.emalgorithm = true;  // "Original"
  covs2parvec(true);
  // Parameters 4 to 6 are the variance 20, the covariance and the variance 15, so the determinant
  // becomes 20 * 15 - 30 * 30 = -600.
  estimates.parvec(5) = 30;  // cov 30 with variances 20, 15: not p.d.
  int32_t ipos = estimates.nrparm;
  bool inv = false;
  back(1, ipos, inv);
  EXPECT_TRUE(inv);
  // An invalid matrix leaves ipos where it was, so a caller cannot go on to the next matrix from
  // it.
  EXPECT_EQ(ipos, estimates.nrparm);
}

TEST_F(ParamTest, FactorDiagonalIsClamped) {
  bool inv = false;
  int32_t ipos = 0;
  setup(2, {{40, 5, 30}, {20, 4, 15}}, {2, 2});
  covs2parvec(true);
  // Parameter 4 is the first diagonal of effect 1's factor. back() passes the address of parvec,
  // so the conversion raises the zero to psmall in the vector itself and records in change2logs
  // that logs are wanted.
  estimates.parvec(4) = 0.0;
  ipos = estimates.nrparm;
  back(1, ipos, inv);
  EXPECT_DOUBLE_EQ(estimates.parvec(4), numbers.psmall);
  EXPECT_TRUE(estimates.change2logs(1));
}

// The canonical decomposition is one of a pair: a further random effect
// would be left without parameters, so the model is refused.
TEST_F(ParamTest, CanonicalDecompositionOfMoreThanAPairStops) {
  // All three matrices are full and of order 2, so only their number breaks the rule.
  setup(2, {{40, 5, 30}, {20, 4, 15}, {10, 2, 8}}, {2, 2, 2});
  options.penalize = true;
  penalties.can_form = "ORIGINAL";
  EXPECT_STOP(covs2parvec(true), "\"CanonDec\" needs one pair of full covariance matrices of the same order");
}

TEST_F(ParamTest, CanonicalDecompositionReproducesPair) {
  setup(2, {{40, 5, 30}, {20, 4, 15}}, {2, 2});
  options.penalize = true;
  penalties.can_form = "ORIGINAL";
  covs2parvec(true);
  EXPECT_EQ(estimates.para_form(0), "CanonDec");
  // Two eigenvalues and the four elements of a 2 x 2 transformation, which is not symmetric, make
  // 6, as many as the 3 + 3 components of the pair.
  EXPECT_EQ(estimates.nparm, 6);
  EXPECT_EQ(estimates.parnames(1), "CEIG Q 1      ");
  EXPECT_EQ(estimates.parnames(3), "CTRA Q 1 1    ");
  int32_t ipos = 0;
  bool inv = true;
  auto r = back(0, ipos, inv);
  EXPECT_FALSE(inv);
  expect_same(0, r, 2, 1e-8);
  auto g = back(1, ipos, inv);
  expect_same(1, g, 2, 1e-8);
  // an eigenvalue of -0.02 makes the point invalid, -0.005 is moved
  estimates.parvec(1) = -0.005;
  // ipos is not reset between these calls, yet each must find the changed eigenvalue in parvec(1).
  // A moved eigenvalue is written back there.
  back(1, ipos, inv);
  EXPECT_FALSE(inv);
  EXPECT_DOUBLE_EQ(estimates.parvec(1), penalties.ceig_min);
  estimates.parvec(1) = -0.02;
  back(1, ipos, inv);
  EXPECT_TRUE(inv);
}

TEST_F(ParamTest, BestPointWrittenAndReadBack) {
  setup(2, {{40, 5, 30}, {20, 4, 15}, {5}}, {2, 2, 1}, {false, false, true});
  covs2parvec(true);
  // No search has run, so the best point is filled by hand before it is written.
  for (int32_t p = 1; p <= estimates.nparm; ++p) estimates.parbest(p) = estimates.parvec(p);
  estimates.xbest = -123.5;
  const std::vector<double> before = {40, 5, 30, 20, 4, 15, 5};
  writebestpoint(0, 0);
  writebestpoint(7, 0);
  // The iteration number in the file name has three digits, as in BestPoint007; 1000 does not fit
  // and must leave no file of that name.
  writebestpoint(1000, 0);
  EXPECT_TRUE(std::ifstream("BestPoint007").good());
  EXPECT_FALSE(std::ifstream("BestPoint1000").good());
  // Clearing the matrices ensures that the covariance 4 checked below can come only from the file.
  model.cov.fill(0.0);
  double xl = 0;
  readbestpoint(11, &estimates.covvec(1), xl, true);
  EXPECT_DOUBLE_EQ(xl, -123.5);
  for (size_t c = 0; c < before.size(); ++c) EXPECT_NEAR(estimates.covvec(c + 1), before[c], 1e-12) << c;
  EXPECT_NEAR(model.cov(2, 1), 4.0, 1e-12);
  // a continuation run starts from the best point
  std::ofstream("BestPoint") << "  -100.0  7  0\n 50 6 35\n 25 5 16\n 6\n";
  // The temporary stream above closes at the end of its statement, so the replaced file is
  // complete before covs2parvec reads it.
  options.continew = true;
  covs2parvec(true);
  EXPECT_DOUBLE_EQ(model.cov(1, 0), 50.0);
  EXPECT_DOUBLE_EQ(estimates.xbest, -100.0);
  // The last parameter is the root of the file's 6, not of the 5 given to setup().
  EXPECT_NEAR(estimates.parvec(estimates.nparm), std::sqrt(6.0), 1e-12);
}

TEST(SmallNumerics, PartialAutocorrelationsAndInverse) {
  // AR(1) correlations rho^|i-j|: lag-1 partials rho, all others 0
  const double rho = 0.6;
  const int m = 4;
  std::vector<double> r(m * m), n(m * m), d1(m * m), d3(m * m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) r[j * m + i] = std::pow(rho, std::abs(i - j));
  // cor2pac overwrites r. For variables 1 and 3 given 2, the numerator is 0.36 - 0.6 * 0.6 = 0, so
  // the partial vanishes.
  cor2pac(r.data(), n.data(), d1.data(), d3.data(), 1e-8, m, m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      const double want = i == j ? 1.0 : (std::abs(i - j) == 1 ? rho : 0.0);
      EXPECT_NEAR(r[j * m + i], want, 1e-12) << i << j;
    }
  // Row 1, column 3 of d1 is what variable 2 leaves unexplained of variable 1: 1 - 0.36 = 0.64.
  EXPECT_NEAR(d1[2 * m + 0], 1 - rho * rho, 1e-12);
  // general 3 x 3 inverse with a row exchange: A times the inverse is I
  std::vector<double> a = {0, 2, 1, 1, 1, 0, 3, 0, 1}, c = a;
  bool fail = true;
  // The leading element is 0, so elimination cannot start without exchanging rows. The inverse
  // replaces c, which is why a is kept for the product.
  invvert(c.data(), 3, 3, fail);
  EXPECT_FALSE(fail);
  EXPECT_TRUE(test::is_inverse(test::Dense::from_colmajor(a.data(), 3, 3, 3),
                              test::Dense::from_colmajor(c.data(), 3, 3, 3)));
  // The second row is twice the first, so the determinant 1 * 4 - 2 * 2 is 0 and the failure comes
  // back as a flag.
  std::vector<double> s = {1, 2, 2, 4};
  invvert(s.data(), 2, 2, fail);
  EXPECT_TRUE(fail);
}

}  // namespace
}  // namespace tvn
