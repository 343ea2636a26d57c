// The same model in other units of its traits through every solver of the
// iterative BLUP run and of the single-step run: y times c = 1e-4, 1, 1e4
// (the covariance matrices times c^2) gives solutions c times those of
// CHOLMOD's direct solve of the equations at c = 1, to 1e-6 of the largest,
// after the same number of iterates (within 2) at every c: the stopping
// tests, the equations left out and the inverses of the preconditioner's
// blocks depend on no unit. At the end every solver reports the relative
// residual ||b - Kx|| / ||b|| of a fresh product on screen, in the log and
// in the head of "FixSolutions.out"; one held to too few iterates warns,
// and the run that writes its solutions ends with exit status 2.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/orders.h"
#include "common/records.h"
#include "common/runend.h"
#include "common/units.h"
#include "common/fformat.h"
#include "output/output.h"
#include "support/s1_model.h"
#include "support/solvit_fixture.h"

namespace tvn::test {
namespace {

enum class run_kind { solvit, s1step };

struct unit_case {
  const char* what;
  run_kind kind;
  std::vector<std::string> args;  // the run options (criteria included)
  const char* scheme;             // the iterative run's preconditioner
  bool gauss;                     // the iterative run by Gauss-Seidel
};

const double kUnits[] = {1e-4, 1.0, 1e4};

class SolverUnits : public SolvitTest {
 protected:
  struct solved {
    std::vector<double> x;  // 1..n in the numbering of the iterative run
    int32_t iter = 0;
    bool converged = false;
    double relres = 0;
  };

  // The single-step model with y in three times its unit: its standard
  // deviation (about 1) stays above the least the data check takes (1e-4)
  // at c = 1e-4.
  static model_files files_of(const unit_case& u, double c) {
    return u.kind == run_kind::solvit ? in_unit(two_trait_model(false), c, 2) : in_unit(s1_model(), 3.0 * c, 1);
  }

  // CHOLMOD's solution of the iterative run's equations at c = 1.
  std::vector<double> direct(const unit_case& u) {
    fresh();
    prepare(files_of(u, 1.0), {"--solvit", "--threads1"});
    assemble();
    return cholmod_solution(store_, n_);
  }

  solved run(const unit_case& u, double c) {
    fresh();
    solved r;
    if (u.kind == run_kind::solvit) {
      prepare(files_of(u, c), u.args);
      options.pexil = true;
      assemble();
      px_lnklst = store_;
      solveits = controls_;
      solveits.gauss = u.gauss;
      singlestep.how_precond = u.scheme;
      solvit_solve();
      r.x.assign(static_cast<size_t>(n_) + 1, 0.0);
      for (int32_t i = 1; i <= n_; ++i) r.x[static_cast<size_t>(i)] = solutions.solns(i);
    } else {
      start_run(files_of(u, c), u.args);
      s1step_prepare();
      int32_t n = 0;
      s1step_1stpass(n);
      s1step_2ndpass(n);
      s1step_3rdpass(n);
      s1step_pcg(n);
      r.x.assign(static_cast<size_t>(n) + 1, 0.0);
      for (int32_t i = 1; i <= n; ++i) r.x[static_cast<size_t>(i)] = solutions.solns(orders.ieqnew(i));
    }
    r.iter = solveits.iter;
    r.converged = solveits.converged;
    r.relres = solveits.relres;
    return r;
  }

  void fresh() {
    reset_records();
    unit_close_all();
    out_.str("");
  }

  void check(const std::vector<unit_case>& cases, double tol = 1e-6);
};

// Each case at every unit against the direct solve at c = 1.
void SolverUnits::check(const std::vector<unit_case>& cases, double tol) {
  for (const unit_case& u : cases) {
    SCOPED_TRACE(u.what);
    try {
      const std::vector<double> want = direct(u);
      int32_t iter1 = -1;
      std::vector<int32_t> iters;
      for (double c : kUnits) {
        SCOPED_TRACE(c);
        const solved r = run(u, c);
        EXPECT_TRUE(r.converged);
        std::vector<double> x = r.x;
        for (double& v : x) v /= c;
        EXPECT_LT(relative_error(x, want), tol);
        EXPECT_LT(r.relres, 1e-6);
        iters.push_back(r.iter);
        if (c == 1.0) iter1 = r.iter;
      }
      for (int32_t k : iters) EXPECT_LE(std::abs(k - iter1), 2) << "iterates at c = 1e-4, 1, 1e4";
    } catch (const tavrin_exit&) {
      ADD_FAILURE() << screen_text();
    }
  }
}

TEST_F(SolverUnits, IterativeBlupSolutionsScaleWithTheUnitAfterTheSameIterates) {
  check({
      {"SSOR PCG (\"--solvit\")", run_kind::solvit, {"--solvit12", "--threads1"}, "imprssor ", false},
      {"diagonal PCG (\"--solvita\")", run_kind::solvit, {"--solvita12", "--threads1"}, "diagonals", false},
      {"block-diagonal PCG", run_kind::solvit, {"--solvit12", "--threads1"}, "x        ", false},
      {"Gauss-Seidel", run_kind::solvit, {"--solvit14", "--threads1"}, "imprssor ", true},
  });
}

TEST_F(SolverUnits, SingleStepSolutionsScaleWithTheUnitAfterTheSameIterates) {
  check({
      {"single-step SSOR (\"--s1step\")", run_kind::s1step, {"--s1step12", "--threads1"}, "", false},
      {"single-step \"--s1stepa\"", run_kind::s1step, {"--s1stepa12", "--threads1"}, "", false},
      {"single-step \"--s1stepb\"", run_kind::s1step, {"--s1stepb12", "--threads1"}, "", false},
      {"single-step \"--s1stepc\"", run_kind::s1step, {"--s1stepc12", "--threads1"}, "", false},
      {"single-step \"--s1stepd\"", run_kind::s1step, {"--s1stepd12", "--threads1"}, "", false},
      {"single-step \"--s1stepe\"", run_kind::s1step, {"--s1stepe12", "--threads1"}, "", false},
  });
}

// At the default criteria every solver ends with a relative residual of at
// most 1e-6 and the solutions of the direct solve to 1e-5 of the largest.
TEST_F(SolverUnits, AtTheDefaultCriteriaEverySolverEndsWithinARelativeResidualOf1e6) {
  check({
      {"SSOR PCG (\"--solvit\")", run_kind::solvit, {"--solvit", "--threads1"}, "imprssor ", false},
      {"diagonal PCG (\"--solvita\")", run_kind::solvit, {"--solvita", "--threads1"}, "diagonals", false},
      {"block-diagonal PCG", run_kind::solvit, {"--solvit", "--threads1"}, "x        ", false},
      {"Gauss-Seidel", run_kind::solvit, {"--solvit", "--threads1"}, "imprssor ", true},
      {"single-step SSOR (\"--s1step\")", run_kind::s1step, {"--s1step", "--threads1"}, "", false},
      {"single-step \"--s1stepa\"", run_kind::s1step, {"--s1stepa", "--threads1"}, "", false},
      {"single-step \"--s1stepb\"", run_kind::s1step, {"--s1stepb", "--threads1"}, "", false},
      {"single-step \"--s1stepc\"", run_kind::s1step, {"--s1stepc", "--threads1"}, "", false},
      {"single-step \"--s1stepd\"", run_kind::s1step, {"--s1stepd", "--threads1"}, "", false},
      {"single-step \"--s1stepe\"", run_kind::s1step, {"--s1stepe", "--threads1"}, "", false},
  }, 1e-5);
}

// The end of a solve: the line of the solver, its iterates and residual;
// a WARNING and exit status 2 at the limit of iterates or with a residual
// more than ten times the bound of the solver's criterion.
TEST_F(SolverUnits, EndReportWarnsAtTheLimitOrFarAboveTheCriterion) {
  const struct {
    const char* what;
    bool converged;
    double relres;
    const char* warning;  // none when null
  } cases[] = {
      {"converged, below the bound", true, 2e-5, nullptr},
      {"converged, within ten times the bound", true, 2.9e-4, nullptr},
      {"the test met far above the bound", true, 4e-4,
       "WARNING: \"TEST PCG\" met its stopping test after          12 iterates, but its relative residual"},
      {"the limit of iterates", false, 1e-6,
       "WARNING: \"TEST PCG\" stopped at its limit of          12 iterates without converging; relative residual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    solveits_t s;
    s.converged = c.converged;
    s.maxiter = 12;
    s.relres = c.relres;
    const bool ok = report_solution("TEST PCG", s, 12, std::sqrt(1e-9));
    EXPECT_EQ(ok, c.warning == nullptr);
    EXPECT_EQ(runend.unconverged, c.warning != nullptr);
    EXPECT_EQ(solutions.iter_converged, ok);
    const std::string line = iterative_solution_line();
    EXPECT_EQ(line.substr(0, 44), " Iterative solution \"TEST PCG\":       12 ite");
    EXPECT_NE(line.find(fformat("(es12.4)", {c.relres})), std::string::npos) << line;
    EXPECT_EQ(line.find("NOT converged") != std::string::npos, !ok);
    for (const std::string& t : {screen_text(), log_text()}) {
      EXPECT_NE(t.find(line), std::string::npos) << t;
      if (c.warning) EXPECT_NE(t.find(c.warning), std::string::npos) << t;
      else EXPECT_EQ(t.find("WARNING"), std::string::npos) << t;
    }
  }
}

}  // namespace
}  // namespace tvn::test
