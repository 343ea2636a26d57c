// BLUP-only solves of the textbook animal model from the sparse and the
// dense equations, the coefficient-matrix files and the listing of the
// equations of the dense run, and the standard errors forced from a factor.
#include <cmath>
#include <filesystem>

#include "common/extlibs.h"
#include "output/blup.h"
#include "output/fixsoln.h"
#include "output/output.h"
#include "blup_fixture.h"
#include "likelihood/likelihood.h"

namespace tvn::test {
namespace {

// Solutions of the textbook (three decimals): sex 1, 2, animals 1..8.
const std::vector<double> textbook = {4.359, 3.404, 0.098, -0.019, -0.041, -0.009, -0.186, 0.177, -0.249, 0.183};

class BlupTest : public BlupCase {
 protected:
  // Solutions and prediction error variances of the run against the dense
  // solve and the dense inverse of the hand matrix, and the textbook.
  void expect_known_answers() {
    const std::vector<double> want = solve();
    const Dense inv = inverse();
    double scale = 0;
    for (int32_t e = 1; e <= neq; ++e) scale = std::max(scale, std::fabs(want[static_cast<size_t>(e)]));
    for (int32_t e = 1; e <= neq; ++e) {
      const double got = solutions.solsave(nnew(e));
      EXPECT_LT(roundings(std::fabs(got - want[static_cast<size_t>(e)]), scale, neq), 100.0) << "equation " << e;
      EXPECT_NEAR(got, textbook[static_cast<size_t>(e - 1)], 6e-4) << "equation " << e;
      EXPECT_LT(roundings(std::fabs(solutions.solerrs(nnew(e)) - inv(e, e)), inv(e, e), neq), 100.0)
          << "PEV of equation " << e;
    }
    EXPECT_EQ(solutions.solsave(0), 0.0);
    EXPECT_EQ(solutions.solns(0), 0.0);
  }
};

TEST_F(BlupTest, SparseSolveEqualsTheDenseSolveWithPredictionErrorVariances) {
  for (const bool supernodes : {true, false}) {
    SCOPED_TRACE(supernodes ? "supernodal" : "by columns");
    sparse_storage();
    options.supernode = supernodes;
    likelihoods.current.alloc(2);
    likelihoods.current.fill(1.0);
    blup_sparse_solve();
    expect_known_answers();
    // the storage holds the inverse now, and says so
    EXPECT_TRUE(inverse_held(likelihoods));
    const Dense inv = inverse();
    EXPECT_NEAR(stored(sparse, nnew(anim_eq(7)), nnew(anim_eq(4))), inv(anim_eq(7), anim_eq(4)), 1e-12);
  }
}

// A supernodal factorisation that fails on the equations (the first node
// made to fail) reports the switch to the factorisation by columns and runs
// it: the solutions and prediction error variances are those of the dense
// solve, and the storage stays on columns.
TEST_F(BlupTest, FailedSupernodalFactorisationFallsBackToColumns) {
  struct restore {
    ~restore() { jvgsfct_fail_node = 0; }
  } later;
  sparse_storage();
  options.supernode = true;
  likelihoods.current.alloc(2);
  likelihoods.current.fill(1.0);
  jvgsfct_fail_node = 1;
  blup_sparse_solve();
  for (const char* line : {"\"GGSFCT\": Routine DPOTRF returned error code",
                           " ... switching to scheme avoiding use of \"DPOTRF\""})
    EXPECT_NE(screen_text().find(line), std::string::npos) << line << screen_text();
  EXPECT_EQ(screen_text().find("BLUP: Error in factorisation of MMM"), std::string::npos);
  EXPECT_TRUE(sparse.nodes_failed);
  expect_known_answers();
}

TEST_F(BlupTest, DenseSolveWritesTheCoefficientMatrixItsInverseAndTheListing) {
  dense_storage_full();
  options.writemme = true;
  likelihoods.current.alloc(2);
  blup_dense_solve();
  expect_known_answers();
  EXPECT_TRUE(options.solvitonly);
  EXPECT_TRUE(inverse_held(likelihoods));

  // the coefficient matrix and its inverse: every non-zero element of the
  // lower triangle once, column by column, rows rising
  const Dense C = coefficients(), inv = inverse();
  for (const auto& [file, M] : {std::pair{std::string("MMECoeffMatrix.dat"), C},
                                std::pair{std::string("MMECoeffMatrix.dat.inv"), inv}}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(std::filesystem::exists(file));
    Dense want(neq);
    for (int32_t a = 1; a <= neq; ++a)
      for (int32_t b = 1; b <= neq; ++b) want(nnew(a), nnew(b)) = M(a, b);
    int32_t last_i = 0, last_j = 0;
    size_t count = 0;
    std::set<entry> seen;
    for (const auto& v : numbers_of(read_file(file))) {
      ASSERT_EQ(v.size(), 3u);
      const auto i = static_cast<int32_t>(v[0]), j = static_cast<int32_t>(v[1]);
      EXPECT_GE(i, j);
      EXPECT_TRUE(j > last_j || (j == last_j && i > last_i)) << i << "," << j;
      last_i = i;
      last_j = j;
      EXPECT_NEAR(v[2], want(i, j), 1e-13 * (1 + std::fabs(want(i, j)))) << i << "," << j;
      EXPECT_NE(v[2], 0.0);
      seen.insert({i, j});
      ++count;
    }
    size_t nonzero = 0;
    for (int32_t j = 1; j <= neq; ++j)
      for (int32_t i = j; i <= neq; ++i)
        if (std::fabs(want(i, j)) > 1e-14) {
          ++nonzero;
          EXPECT_TRUE(seen.count({i, j})) << "missing " << i << "," << j;
        }
    EXPECT_EQ(count, nonzero);
  }
  EXPECT_EQ(filenames.coeffmatfile, "MMECoeffMatrix.dat.inv");

  // the listing: one line per equation with the diagonal of the
  // coefficient matrix (before factorising), right-hand side and solution
  const std::string listing = read_file("MMEEqNos+Solns.dat");
  std::istringstream in(listing);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), static_cast<size_t>(neq));
  const std::vector<double> want = solve();
  for (int32_t e = 1; e <= neq; ++e) {
    const std::string& l = lines[static_cast<size_t>(e - 1)];
    SCOPED_TRACE(l);
    ASSERT_GE(l.size(), 108u);
    EXPECT_EQ(std::stoi(l.substr(0, 12)), nnew(e));
    EXPECT_EQ(rtrim(l.substr(14, 12)), "WWG");
    const bool fixed = e <= 2;
    EXPECT_EQ(rtrim(l.substr(26, 12)), fixed ? "sex" : "animal");
    EXPECT_EQ(std::stol(l.substr(39, 14)), fixed ? e : 100 + (e - 2));
    EXPECT_EQ(std::stoi(l.substr(53, 7)), fixed ? e : e - 2);
    EXPECT_NEAR(std::stod(l.substr(60, 16)), C(e, e), 1e-6 * C(e, e));
    EXPECT_NEAR(std::stod(l.substr(76, 16)), hand(0, e), 1e-6 * std::fabs(hand(0, e)));
    EXPECT_NEAR(std::stod(l.substr(92, 16)), want[static_cast<size_t>(e)], 1e-6 * (1 + std::fabs(want[static_cast<size_t>(e)])));
  }
  EXPECT_NE(screen_text().find("No. of equations in MME               =          10"), std::string::npos);
}

TEST_F(BlupTest, DenseSolveOnlyInvertsNothing) {
  dense_storage_full();
  solutions.solserrors = false;
  likelihoods.current.alloc(2);
  blup_dense_solve();
  const std::vector<double> want = solve();
  for (int32_t e = 1; e <= neq; ++e) EXPECT_NEAR(solutions.solsave(nnew(e)), want[static_cast<size_t>(e)], 1e-12);
  EXPECT_FALSE(inverse_held(likelihoods));
  EXPECT_FALSE(std::filesystem::exists("MMECoeffMatrix.dat"));
  EXPECT_FALSE(std::filesystem::exists("MMEEqNos+Solns.dat"));
}

TEST_F(BlupTest, ElementOutsideTheStoredPatternStopsNamingTheFiles) {
  sparse_storage();
  // drop the coupling of calf 4 with its sex (a data element) from the pattern
  std::set<entry> pat;
  const int32_t n = numbers.nsrow, r = std::max(nnew(sex_eq(1)), nnew(anim_eq(4))),
                c = std::min(nnew(sex_eq(1)), nnew(anim_eq(4)));
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j + 1; i <= n; ++i)
      if (!(i == r && j == c)) pat.insert({i, j});
  pattern_of(sparse, n, pat);
  EXPECT_STOP(blup_sparse_solve(), "BLUP: discrepancy with (old) adjacency structure");
  const std::string s = screen_text();
  EXPECT_NE(s.find("\"symbfact.bin\", \"eqnsorder.bin\" and \"adjacency.bin\""), std::string::npos) << s;
  EXPECT_EQ(s.find("*.bin"), std::string::npos);
}

TEST_F(BlupTest, DenseFactorisationFailureStopsWithTheLapackReport) {
  dense_storage_full();
  // a singular system: the variance ratio is made negative
  sigma_inverse(1, {{-0.5}});
  EXPECT_STOP(blup_dense_solve(), "\"Dense BLUP\": Routine DPOTRF returned error code");
  EXPECT_NE(screen_text().find("... (coefficient) matrix must be positive definite"), std::string::npos);
}

TEST_F(BlupTest, SparseFactorisationFailureStops) {
  for (const bool supernodes : {true, false}) {
    SCOPED_TRACE(supernodes ? "supernodal" : "by columns");
    clear_screen();
    sparse_storage();
    options.supernode = supernodes;
    sigma_inverse(1, {{-0.5}});  // not positive definite
    EXPECT_STOP(blup_sparse_solve(), "BLUP: Error in factorisation of MMM");
    if (!supernodes) EXPECT_NE(screen_text().find("Factorisation of MMM returned invalid flag"), std::string::npos);
    else EXPECT_NE(screen_text().find("Routine DPOTRF returned error code"), std::string::npos) << screen_text();
  }
}

// ------------------------------------------------------ forced standard errors

TEST_F(BlupTest, WhenStandardErrorsAreForced) {
  struct Case {
    bool force, have, principal, dense, inverse_held, want;
  };
  const std::vector<Case> cases = {
      {false, false, false, false, false, false}, {true, true, false, false, false, false},
      {true, false, false, false, false, true},   {true, true, true, false, true, true},
      {true, true, true, true, true, false},      {true, true, true, true, false, true},
      {true, false, false, true, true, true},
  };
  for (const auto& c : cases) {
    options.force_solerrs = c.force;
    solutions.solserrors = c.have;
    options.principal = c.principal;
    options.dense_mme = c.dense;
    likelihoods.current.alloc(3);
    likelihoods.current.fill(c.inverse_held ? likelihoods_t::inverse_mark : 0.5);
    EXPECT_EQ(solerrors_wanted(), c.want) << c.force << c.have << c.principal << c.dense << c.inverse_held;
  }
  // not asked for: nothing printed, nothing changed
  options.force_solerrs = false;
  solutions.solserrors = false;
  force_solerrors();
  EXPECT_FALSE(solutions.solserrors);
  EXPECT_EQ(screen_text(), "");
}

TEST_F(BlupTest, ForcedStandardErrorsAreTheRootsOfTheInverseDiagonal) {
  const Dense C = coefficients(), inv = inverse();
  for (const std::string how : {"sparse supernodal", "sparse by columns", "dense"}) {
    SCOPED_TRACE(how);
    likelihoods.current.alloc(2);
    likelihoods.current.fill(0.5);
    if (how == "dense") {
      dense_storage_full();
      Dense Cn(neq);
      for (int32_t a = 1; a <= neq; ++a)
        for (int32_t b = 1; b <= neq; ++b) Cn(nnew(a), nnew(b)) = C(a, b);
      const Dense L = cholesky(Cn);
      for (int32_t j = 1; j <= neq; ++j)
        for (int32_t i = j; i <= neq; ++i) densemme.zhzfull(i, j) = L(i, j);
    } else {
      sparse_storage();
      options.supernode = how == "sparse supernodal";
      bool redo = true, invalid = true;
      build_mmm(redo, invalid);
      ASSERT_FALSE(redo || invalid);
      int32_t iflag = 0;
      ggsfct(0, numbers.nsrow, iflag, 1e-8, false);
      ASSERT_EQ(iflag, 0);
    }
    solutions.solserrors = false;
    solutions.solerrs.clear();
    invert_for_solerrors();
    EXPECT_TRUE(solutions.solserrors);
    EXPECT_TRUE(inverse_held(likelihoods));
    for (int32_t e = 1; e <= neq; ++e)
      EXPECT_LT(roundings(std::fabs(fixsoln::std_error(e) - std::sqrt(inv(e, e))), std::sqrt(inv(e, e)), neq), 100.0)
          << "equation " << e;
    if (how != "dense") {
      // the sparse inverse back-solves the solutions too
      const std::vector<double> want = solve();
      for (int32_t e = 1; e <= neq; ++e) EXPECT_NEAR(solutions.solns(nnew(e)), want[static_cast<size_t>(e)], 1e-12);
    }
  }
}

TEST_F(BlupTest, ForcedStandardErrorsWithoutAFactorStopAndClaimNothing) {
  struct Case {
    std::string what, msg;
  };
  for (const Case& c : {Case{"inverse held", "holds an inverse"}, Case{"dense storage missing", "dense storage is not allocated"},
                        Case{"sparse storage missing", "sparse storage is not allocated"}}) {
    SCOPED_TRACE(c.what);
    restart();
    numbers.nsrow = neq;
    likelihoods.current.alloc(2);
    likelihoods.current.fill(c.what == "inverse held" ? likelihoods_t::inverse_mark : 0.3);
    options.dense_mme = c.what != "sparse storage missing";
    EXPECT_STOP(invert_for_solerrors(), c.msg);
    EXPECT_NE(screen_text().find("Forced standard errors of solutions: no Cholesky factor"), std::string::npos);
    EXPECT_FALSE(solutions.solserrors);
  }
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// The writers of the run on the dense equations (its equations come from
// no data file: with the raw means switched off none is read).
TEST_F(BlupTest, DenseRunEndsWithEverySolutionFile) {
  options.raw_means = false;
  // the covariance matrices, half-stored, that the solution lines read
  model.cov.alloc_b(Bounds{1, 1}, Bounds{0, 1});
  model.cov(1, 0) = 40.0;
  model.cov(1, 1) = 20.0;
  likelihoods.current.alloc(2);
  dense_storage_full();
  blup_dense_solve();
  bool ended = false;
  try {
    blup_outputs(false);
  } catch (const tavrin_exit& e) {
    ended = true;
    EXPECT_EQ(e.status, 0) << screen_text();
  }
  EXPECT_TRUE(ended);
  for (const char* f : {"FixSolutions.out", "RnSoln_animal.dat", "Residuals.dat"})
    EXPECT_TRUE(std::filesystem::exists(f)) << f;
  // the animals' solutions with standard errors, the square roots of their
  // prediction error variances
  const auto rows = numbers_of(read_file("RnSoln_animal.dat"), 1);
  ASSERT_EQ(rows.size(), static_cast<size_t>(nanim));
  const std::vector<double> want = solve();
  const Dense inv = inverse();
  for (int32_t l = 1; l <= nanim; ++l) {
    const auto& v = rows[static_cast<size_t>(l - 1)];
    ASSERT_GE(v.size(), 5u);
    EXPECT_EQ(v[1], 100 + l);
    EXPECT_NEAR(v[3], want[static_cast<size_t>(anim_eq(l))], 1e-7) << l;
    EXPECT_NEAR(v[4], std::sqrt(inv(anim_eq(l), anim_eq(l))), 1e-6) << l;
  }
  const auto res = numbers_of(read_file("Residuals.dat"), 1);
  ASSERT_EQ(res.size(), y_.size());
  EXPECT_EQ(res[0].size(), 3u);
}

}  // namespace
}  // namespace tvn::test
