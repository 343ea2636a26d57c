// Making the factor current: re-ordering when the pattern lacks an element
// (at most three times), the fall-back from supernodes to columns, the
// fudged diagonal, and the failures of a matrix that is not positive
// definite with the report of the fixed effect behind it.
#include <string>

#include "common/pxempc.h"
#include "likelihood/likelihood.h"
#include "loglike_fixture.h"

namespace tvn::test {
namespace {

class SetgetTest : public LoglikeTest {
 protected:
  void TearDown() override {
    reorder_seam = nullptr;
    jvgsfct_fail_node = 0;
    LoglikeTest::TearDown();
  }
  // The pattern of the model without the right-hand side of sex level 1 of
  // trait 1: the build asks for a re-ordering.
  void broken_pattern() {
    pattern_of_model();
    const int32_t n = numbers.nsrow;
    std::set<entry> all;
    for (int32_t c = 1; c <= n; ++c)
      for (int64_t p = sparse.ixvec1(c); p < sparse.ixvec1(c + 1); ++p)
        all.insert({sparse.ixsub(sparse.ixvec2(c) + p - sparse.ixvec1(c)), c});
    all.erase({n, nnew(sex_eq(1, 1))});
    pattern_of(sparse, n, all);
  }
};

// The number of re-orderings the pattern needs before the build succeeds:
// up to three are made, the fourth request stops the run.
TEST_F(SetgetTest, ReorderingsUpToThree) {
  make_model(2, true);
  std::vector<double> x = point(start_covs());
  sparse_storage(false);
  const double want = eval(x, 1);
  for (int32_t needed : {1, 3, 4}) {
    SCOPED_TRACE(needed);
    int32_t calls = 0;
    reorder_seam = [&] {
      ++calls;
      if (calls >= needed) pattern_of_model();
      else broken_pattern();
      sparse.xspars.clear();  // the factor's values are allocated anew
    };
    broken_pattern();
    pxempc.redo_fxnos = false;
    likelihoods.current.fill(0.0);
    if (needed <= 3) {
      EXPECT_NEAR(eval(x, 1), want, 1e-12 * std::fabs(want));
      EXPECT_EQ(calls, needed);
      EXPECT_TRUE(pxempc.redo_fxnos);
    } else {
      EXPECT_STOP(eval(x, 1), "Tried too many times to re-order equations");
      EXPECT_NE(screen_text().find(" ... this could be a model problem or a bug"), std::string::npos);
      EXPECT_EQ(calls, 3);
    }
  }
}

// The context form leaves the re-ordering to its caller: a pattern that
// lacks an element comes back as factor_status::reorder with nothing of the
// point kept (no factor counted, the key of the factor unchanged, the point
// not invalid), and no re-ordering made.
TEST_F(SetgetTest, ReorderComesBackAsAStatus) {
  make_model(2, true);
  std::vector<double> x = point(start_covs());
  sparse_storage(false);
  int32_t calls = 0;
  reorder_seam = [&] { ++calls; };
  broken_pattern();
  likelihoods.current.fill(0.0);
  likectx_t c = analysis_likectx();
  searchstate_t s = analysis_search();
  bool newpoint = false, found = false, invalid = true;
  double l = 0, m2 = 0;
  EXPECT_EQ(setget_cfactor(c, s, x.data(), estimates.nparm, 1, newpoint, true, false, found, invalid, l, m2),
            factor_status::reorder);
  EXPECT_FALSE(invalid);
  EXPECT_FALSE(found);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(likelihoods.nfactor, 0);
  for (double v : likelihoods.current) EXPECT_EQ(v, 0.0);
  // once the caller has re-ordered, the point is built
  pattern_of_model();
  EXPECT_EQ(setget_cfactor(c, s, x.data(), estimates.nparm, 1, newpoint, true, false, found, invalid, l, m2),
            factor_status::done);
  EXPECT_FALSE(invalid);
  EXPECT_EQ(likelihoods.nfactor, 1);
}

// A supernode that fails: the matrix is built again and factorised by
// columns, with the log L of a run without supernodes; supernodes stay off.
TEST_F(SetgetTest, FailedSupernodeFallsBackToColumns) {
  make_model(2, true);
  std::vector<double> x = point(start_covs());
  sparse_storage(false);
  double m2col = 0;
  eval(x, 1, &m2col);
  const double detc = likelihoods.detc, ypy = likelihoods.ypy;
  sparse_storage(true);
  jvgsfct_fail_node = 1;
  double m2 = 0;
  eval(x, 1, &m2);
  // the storage stays on columns; the run's option is untouched
  EXPECT_TRUE(sparse.nodes_failed);
  EXPECT_FALSE(use_supernodes(sparse));
  EXPECT_TRUE(options.supernode);
  EXPECT_NEAR(likelihoods.detc, detc, 1e-12 * std::fabs(detc));
  EXPECT_NEAR(likelihoods.ypy, ypy, 1e-12 * ypy);
  EXPECT_NEAR(m2, m2col, 1e-12 * m2col);
  EXPECT_EQ(likelihoods.nfactor, 1);
}

// The fudge factor goes on every diagonal of the sparse matrix, y'R^-1y
// included; dense storage adds it to the coefficients only.
TEST_F(SetgetTest, FudgedDiagonals) {
  make_model(1, true);
  std::vector<double> x = point(start_covs());
  options.fudge_diags = true;
  numbers.fudge_factor = 0.5;
  dense_equations();
  eval(x, 1);
  const double detc = likelihoods.detc, ypy = likelihoods.ypy;
  sparse_storage(false);
  eval(x, 1);
  EXPECT_NEAR(likelihoods.detc, detc, 1e-12 * std::fabs(detc));
  EXPECT_NEAR(likelihoods.ypy, ypy + 0.5, 1e-12 * ypy);
}

// A level of sex without records: a pivot that is not positive.
TEST_F(SetgetTest, MatrixNotPositiveDefinite) {
  struct Case {
    const char* what;
    bool posdef_option, first, dense, super;
    std::vector<std::string> shown;
    const char* absent;
  };
  const std::vector<Case> cases = {
      {"treated as an invalid point", true, true, false, false, {"Factorisation of MMM returned invalid flag"}, ""},
      {"supernodes, invalid point", true, true, false, true, {"Factorisation of MMM returned invalid flag"}, ""},
      {"first evaluation: the fixed effect named",
       false,
       true,
       false,
       false,
       {"***** ERROR in sparse matrix factorisation", "mixed model matrix is not positive definite!!!",
        "This occurred in first likelihood evaluation attempted.",
        "This belongs to fixed effect \"sex\" and trait no.           2", "No. of levels fitted for this effect  =",
        "Problem occurs for level no.          =           2           2",
        "Check \"fixed\" part of the model carefully !"},
       ""},
      {"later evaluation: the rescaling advice first",
       false,
       false,
       false,
       false,
       {"The search reached covariance matrices at which the equations cannot be factorised\n"
        "  -> the records may be on a scale far from 1, or the starting values far from the estimates\n"
        "  -> rescale the records (divide or multiply them by a power of ten) or start from other values\n"
        " ***** ERROR in sparse matrix factorisation\n",
        "mixed model matrix is not positive definite!!!"},
       "first likelihood evaluation"},
      {"dense storage", false, true, true, false, {"\"FACTOR\": Routine DPOTRF returned error code"}, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    make_model(2, false, true);
    std::vector<double> x = point(start_covs());
    if (c.dense) dense_equations();
    else sparse_storage(c.super);
    options.mmmposdef = c.posdef_option;
    likelihoods.firstlogl = c.first;
    if (c.posdef_option) {
      double m2 = 0;
      EXPECT_EQ(eval(x, 1, &m2), -1.0e36);
      EXPECT_EQ(m2, 1.0e36);
      EXPECT_EQ(likelihoods.nfactor, 0);
      for (double v : likelihoods.current) EXPECT_EQ(v, 0.0);
    } else {
      EXPECT_STOP(eval(x, 1), c.shown[0]);
    }
    for (const auto& s : c.shown) EXPECT_NE(screen_text().find(s), std::string::npos) << s;
    if (*c.absent) { EXPECT_EQ(screen_text().find(c.absent), std::string::npos); }
  }
}

// The fixed effect, trait and level of the equation at which the first
// factorisation failed: two traits, two fixed effects on trait 1.
TEST_F(SetgetTest, EquationAttributedToItsFixedEffect) {
  struct Case {
    int32_t eq;
    const char* line;
  };
  const std::vector<Case> cases = {
      {3, "This belongs to fixed effect \"herd\" and trait no.           1"},
      {5, "This belongs to fixed effect \"year\" and trait no.           1"},  // last of trait 1
      {6, "This belongs to fixed effect \"herd\" and trait no.           2"},
      {9, "This belongs to fixed effect \"herd\" and trait no.           2"},
      {10, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eq);
    restart();
    numbers.nq = 2;
    numbers.nfix.alloc(2);
    numbers.nfix(1) = 2;
    numbers.nfix(2) = 1;
    mudmap.fx_start.alloc(2, 2);
    levels.fx_nlev.alloc(2, 2);
    model.fixed.alloc(2, 2);
    levels.fx_codes.alloc(4, 2, 2);
    // herd 1..3, year 4..5 of trait 1; herd 6..9 of trait 2
    mudmap.fx_start(1, 1) = 0;
    mudmap.fx_start(2, 1) = 3;
    mudmap.fx_start(1, 2) = 5;
    levels.fx_nlev(1, 1) = 3;
    levels.fx_nlev(2, 1) = 2;
    levels.fx_nlev(1, 2) = 4;
    model.fixed(1, 1) = model.fixed(1, 2) = "herd";
    model.fixed(2, 1) = "year";
    for (int32_t l = 1; l <= 4; ++l)
      for (int32_t j = 1; j <= 2; ++j)
        for (int32_t t = 1; t <= 2; ++t) levels.fx_codes(l, j, t) = 100 * t + 10 * j + l;
    orders.ivperm.alloc(12);
    for (int32_t r = 1; r <= 12; ++r) orders.ivperm(r) = 13 - r;
    errl(1, "line one");
    errl(2, "line two");
    EXPECT_STOP(write_warnfix(13 - c.eq), "Corresponding \"original\" equation no. =");
    const std::string s = screen_text();
    if (*c.line) {
      EXPECT_NE(s.find(c.line), std::string::npos);
    } else {
      EXPECT_EQ(s.find("This belongs"), std::string::npos);
    }
  }
  EXPECT_NE(screen_text().find("line one"), std::string::npos);
}

// The callers that rebuild the factor at the estimates: the build timed on
// request, a point held reused, and the dense solve only when asked.
TEST_F(SetgetTest, TimedRebuildAndReuse) {
  make_model(1, false);
  std::vector<double> x = point(start_covs());
  sparse_storage(false);
  bool newpoint = false, found = true, invalid = true;
  double l = 0, m2 = 0;
  setget_cfactor(x.data(), estimates.nparm, -1, newpoint, true, true, found, invalid, l, m2);
  EXPECT_TRUE(newpoint);
  EXPECT_FALSE(found || invalid);
  EXPECT_NE(screen_text().find("Rebuild L: time for factorization ="), std::string::npos);
  EXPECT_EQ(likelihoods.nfactor, 1);
  clear_screen();
  setget_cfactor(x.data(), estimates.nparm, -1, newpoint, true, true, found, invalid, l, m2);
  EXPECT_FALSE(newpoint);
  EXPECT_EQ(likelihoods.nreuse, 1);
  EXPECT_NE(screen_text().find("Rebuild L: time for factorization ="), std::string::npos);
  // dense storage without the solve leaves the solutions alone
  dense_equations();
  solutions.solns.fill(7.0);
  setget_cfactor(x.data(), estimates.nparm, -1, newpoint, false, false, found, invalid, l, m2);
  EXPECT_TRUE(newpoint);
  EXPECT_EQ(solutions.solns(1), 7.0);
}

}  // namespace
}  // namespace tvn::test
