// Starting covariance matrices: the check before the set-up, the eigenvalue
// report of BLUP-only runs and the automatic fix of small pivots.
#include <string>
#include <vector>

#include "param_fixture.h"

namespace tvn::test {
namespace {

// Passes starting matrices through check_startcovs and then covs2parvec, and checks whether the
// run stops with tavrin_exit and which texts reach the screen. A table of cases varies the matrix
// of one random effect, its declared rank and the BLUP-only option. A second test gives the
// residual one matrix per step and expects the stop to name the step at fault. The screen is
// cleared for each table case, so a text left by one case cannot satisfy the next.
class StartCovs : public ParamFixture {};

// One random effect "animal" of order 2 beside a residual variance of 10.
TEST_F(StartCovs, OutcomeOfEachKindOfMatrix) {
  struct Case {
    const char* what;
    std::vector<double> g;  // upper triangle by rows
    int32_t rank;
    bool blup;
    bool stops;
    std::vector<const char*> shown;  // texts on the screen
  };
  const char* npd = "Starting covariance matrix not positive definite: \"animal\" (random effect 1)";
  // {4, 2, 1} has determinant 4 * 1 - 2 * 2 = 0 and eigenvalues 5 and 0; {1, 2, 1} has 3 and -1.
  // With unit variances and covariance r the second pivot is 1 - r * r: about 2e-4, 6e-6 and 2e-7
  // for the last cases.
  const std::vector<Case> cases = {
      {"positive definite", {4, 2, 3}, 2, false, false, {}},
      {"positive definite, BLUP", {4, 2, 3}, 2, true, false, {" Eigenvalues"}},
      {"singular of declared rank", {4, 2, 1}, 1, false, false, {}},
      {"singular of declared rank, BLUP", {4, 2, 1}, 1, true, false, {" Eigenvalues"}},
      {"singular", {4, 2, 1}, 2, false, true, {npd, "5.0000000", "0.0000000"}},
      {"singular, BLUP", {4, 2, 1}, 2, true, true, {npd}},
      {"indefinite", {1, 2, 1}, 2, false, true, {npd, "3.0000000", "-1.0000000"}},
      {"indefinite, BLUP", {1, 2, 1}, 2, true, true, {npd}},
      {"indefinite of reduced rank", {1, 2, 1}, 1, false, true,
       {"not positive semi-definite: \"animal\"", "may have 1 zero eigenvalue(s), none negative"}},
      {"small pivot", {1, 0.9999, 1}, 2, false, false,
       {"Matrix of starting values not safely positive definite",
        "Automatic fix: setting this pivot to   1.0000000000000000E-002 = 0.01 times the \"raw\" variance of its "
        "trait"}},
      {"small pivot, BLUP", {1, 0.9999, 1}, 2, true, false, {"BLUP only: pivot kept as given"}},
      {"tiny pivot, BLUP", {1, 0.999997, 1}, 2, true, false,
       {"BLUP only: automatic fix - set this pivot to"}},
      {"too small a pivot, BLUP", {1, 0.9999999, 1}, 2, true, true,
       {"Smallest eigenvalue is close to zero!", "BLUP only: value too small for automatic fix"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_records();
    options.batchrun = true;
    clear_screen();
    setup(1, {{10}, c.g}, {1, 2});
    model.krandom(1) = "animal";
    model.krfit(1) = c.rank;
    options.principal = c.rank < 2;
    options.bluponly = c.blup;
    options.estimate = !c.blup;
    bool stopped = false;
    // Either call may stop the run; the case does not tell which one did.
    try {
      check_startcovs();
      covs2parvec(true);
    } catch (const tavrin_exit&) {
      stopped = true;
    }
    EXPECT_EQ(stopped, c.stops);
    for (const char* s : c.shown) EXPECT_NE(screen_text().find(s), std::string::npos) << s << "\n" << screen_text();
    if (!c.stops && c.shown.empty()) {
      EXPECT_EQ(screen_text().find("CHOLESKY"), std::string::npos);
    }
    // Reading shown[0] needs at least one text in every case that stops.
    if (c.stops && std::string(c.shown[0]) == npd) {
      EXPECT_NE(log_text().find(npd), std::string::npos);
    }
  }
}

// The residual steps of a random-regression analysis are checked one by one.
TEST_F(StartCovs, ResidualStepNamed) {
  // Two packed triangles of order 2 follow each other: step 1 has determinant 2 * 1 - 0.5 * 0.5 =
  // 1.75, step 2 has 2 * 1 - 3 * 3 = -7.
  setup(1, {{2, 0.5, 1, 2, 3, 1}, {4}}, {2, 1});
  options.randreg = true;
  model.rr_resteps = 2;
  model.rr_resvar = "HET";
  model.krandom(0) = "residual";
  EXPECT_STOP(check_startcovs(), "not positive definite: \"residual\" (residual, step 2)");
}

}  // namespace
}  // namespace tvn::test
