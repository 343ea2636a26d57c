// Powell's conjugate-direction search and its line search: REML estimates of
// the one-way model, the line search's moves on functions of one step where
// each trial point is known, fixed and zero parameters, iteration limit and
// convergence reports, the clamping of canonical eigenvalues, the stops, and
// a search whose round leaves the point where it was.
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "dfsearch_fixture.h"
#include "estimation/powell.h"

namespace tvn::test {
namespace {

class Powell : public DfSearch {
 protected:
  // The start evaluated as the estimation driver does before the search.
  void evaluate_start(double* x, int32_t nparm) {
    double m2 = 0, l = 0;
    likefns.loglike(x, nparm, m2, l, 0);
  }
  static int count_lines(const std::string& text, const std::string& start) {
    std::istringstream in(text);
    int n = 0;
    for (std::string l; std::getline(in, l);)
      if (l.rfind(start, 0) == 0) ++n;
    return n;
  }
};

TEST_F(Powell, ReachesRemlEstimatesOfOneWayModel) {
  for (const RemlCase& c : reml_cases()) {
    SCOPED_TRACE(c.what);
    fresh();
    std::filesystem::remove("Iterates");
    std::filesystem::remove("directions");
    double x[2];
    start(c, x);
    evaluate_start(x, 2);
    double fout = 0;
    int32_t status = -1;
    powell(fout, x, 2, 0, status);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(maximise.converged);
    EXPECT_FALSE(maximise.at_limit);
    // a round that lowers f by less than 1e-4 ends the search within 1e-3 of the minimum
    expect_reml(c.m, x, fout, 1e-3);
    const std::string dirs = read_file("directions"), its = read_file("Iterates");
    EXPECT_EQ(dirs.rfind(" IT=    1 DIR=   1 max.L", 0), 0u) << dirs;
    EXPECT_NE(dirs.find(" IT=    1 DIR=   2 max.L"), std::string::npos);
    EXPECT_EQ(its.rfind(" IT=   1   F=", 0), 0u) << its;
    EXPECT_EQ(count_lines(its, " CONVERGENCE : "), 1);
  }
}

// The line search alone along u = 1 from s = 1 on one parameter of start
// value 1, so the trial parameter is 1 + t: step 0.2, tolerance 0.05 and cap
// 0.02 give the first trial step t0 = 1 and the largest move beyond the
// triplet 10.
TEST_F(Powell, LineSearchMoves) {
  struct Case {
    const char* what;
    std::function<double(double)> f;
    int32_t mode;
    std::vector<double> steps;  // trial steps, the first ones
    size_t nsteps;              // all of them
    double s, curvature;        // where it ends, curvature passed back
    const char* says;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      // f(1) = 1.69 worse than f(0) = 0.09: then -1; the parabola through
      // (-1, 0, 1) has its vertex at -0.3, which the next one repeats
      {"worse first: other side", [](double t) { return (t + 0.3) * (t + 0.3); }, 0, {1, -1, -0.3}, 3, 0.7, 2.0, ""},
      // equal values count as better: next at 2 t0; three equal values
      // leave the parabola undetermined and s where it was
      {"unchanged counts as better", [](double) { return 5.0; }, 0, {1, 2}, 2, 1.0, nan, "equations undetermined"},
      // curvature -2: each step 10 beyond the better end, until 12 in the loop
      {"no minimum: beyond the better end", [](double t) { return -t * t; }, 0, {1, 2, 12, 22, 32, 42}, 13, 113.0, -2.0, ""},
      // vertex 2.06 within 3 % of the best point 2, but more than 0.05 from
      // every point: no further evaluation
      {"vertex close to best point", [](double t) { return (t - 2.06) * (t - 2.06); }, 0, {1, 2}, 2, 3.0, 2.0, ""},
      // trial points beyond 0.9 are not valid: shrunk by 0.95 each time
      {"invalid trial shrinks", [](double t) { return t > 0.9 ? failed_fvalue : (t - 0.5) * (t - 0.5); }, 0,
       {1, 0.95, 0.9025, 0.857375}, 16, 1.857375, nan, ""},
      // the first trial invalid at all five steps: the other side, then
      // the vertex -0.5 between -1 and 0 and the minimum -0.3
      {"first trial never valid", [](double t) { return t > 0.5 ? failed_fvalue : (t + 0.3) * (t + 0.3); }, 0,
       {1, 0.95, 0.9025, 0.857375, 0.81450625, -1, -0.5, -0.3}, 8, 0.7, 2.0, ""},
      // known triplet (-1, 0, 1): the first trial is the vertex 0.3
      {"known triplet", [](double t) { return (t - 0.3) * (t - 0.3); }, -1, {0.3}, 1, 1.3, 2.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    bind(1, [&c](const double* x) { return c.f(x[0] - 1.0); });
    powell_detail::search_t st;
    st.nparm = 1;
    for (Vec<double>* v : {&st.p0, &st.s, &st.p, &st.u, &st.trial}) v->alloc(1);
    st.p0(1) = st.s(1) = st.u(1) = 1.0;
    st.fc = c.f(0.0);
    st.stepcap = 0.02;
    st.tol = 0.05;
    double h = 0.2;
    powell_detail::dflmin(st, c.mode, h, c.f(-1.0), c.f(1.0));
    ASSERT_EQ(evals.size(), c.nsteps);
    for (size_t k = 0; k < c.steps.size(); ++k) EXPECT_NEAR(evals[k].x[0] - 1.0, c.steps[k], 1e-12) << k;
    EXPECT_NEAR(st.s(1), c.s, 1e-12);
    EXPECT_EQ(st.fc, c.f(st.s(1) - 1.0));
    if (!std::isnan(c.curvature)) {
      EXPECT_NEAR(st.curvature, c.curvature, 1e-9);
    }
    EXPECT_TRUE(shown(c.says));
  }
}

// Parameter 2 is not estimated, parameter 3 starts at zero: neither moves,
// and only the directions of estimated parameters are searched.
TEST_F(Powell, FixedAndZeroParametersStay) {
  bind(3, [](const double* x) {
    return (x[0] - 2) * (x[0] - 2) + (x[1] - 1) * (x[1] - 1) + (x[2] - 1) * (x[2] - 1);
  });
  estimates.notfixed(2) = false;
  double x[3] = {1.0, 3.0, 0.0};
  evaluate_start(x, 3);
  double fout = 0;
  int32_t status = -1;
  powell(fout, x, 3, 0, status);
  for (const Eval& e : evals) {
    EXPECT_EQ(e.x[1], 3.0);
    EXPECT_EQ(e.x[2], 0.0);
  }
  EXPECT_EQ(status, 1);
  EXPECT_NEAR(x[0], 2.0, 0.02);
  EXPECT_EQ(x[1], 3.0);
  EXPECT_EQ(x[2], 0.0);
  const std::string dirs = read_file("directions");
  EXPECT_GT(count_lines(dirs, " IT=    1 DIR=   1"), 0);
  EXPECT_EQ(dirs.find("DIR=   2"), std::string::npos);
  EXPECT_NE(dirs.find("DIR=   3"), std::string::npos);
}

// Without convergence the limit ends the search; a limit below 1 means
// nparm + 10 iterations.
TEST_F(Powell, IterationLimit) {
  for (const int32_t limit : {0, 3}) {
    SCOPED_TRACE(limit);
    fresh();
    std::filesystem::remove("Iterates");
    double x[2];
    start(reml_cases()[0], x);
    maximise.powell_fdiff = -1.0;
    maximise.powell_conv = -1.0;
    evaluate_start(x, 2);
    double fout = 0;
    int32_t status = -1;
    powell(fout, x, 2, limit, status);
    EXPECT_EQ(status, 0);
    const std::string its = read_file("Iterates");
    EXPECT_EQ(count_lines(its, " IT="), limit < 1 ? 12 : limit);
    EXPECT_EQ(its.find("CONVERGENCE"), std::string::npos);
    // not converged, at its limit: the run's summary, WARNING and exit
    // status say so
    EXPECT_FALSE(maximise.converged);
    EXPECT_TRUE(maximise.at_limit);
    EXPECT_EQ(maximise.limit_search, "Powell");
    EXPECT_EQ(maximise.limit_its, limit < 1 ? 12 : limit);
  }
}

// The report names the test that ended the search, the change in f when both hold.
TEST_F(Powell, ConvergenceReportNamesItsTest) {
  struct Case {
    double fdiff;
    const char* file;
    const char* screen;
  };
  const std::vector<Case> cases = {
      {1e-4, "CONVERGENCE : Change in function value", "CONVERGENCE : CHANGE IN FUNCTION VALUE"},
      {0.0, "CONVERGENCE : Change in parameters", "CONVERGENCE : CHANGE IN PARAMETERS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fresh();
    std::filesystem::remove("Iterates");
    bind(2, [](const double* x) { return (x[0] - 2) * (x[0] - 2) + 3 * (x[1] - 1) * (x[1] - 1) + 7; });
    maximise.powell_fdiff = c.fdiff;
    double x[2] = {2.0, 1.0};  // the minimum
    evaluate_start(x, 2);
    double fout = 0;
    int32_t status = -1;
    powell(fout, x, 2, 0, status);
    EXPECT_EQ(status, 1);
    const std::string its = read_file("Iterates");
    EXPECT_EQ(count_lines(its, " IT="), 1);
    EXPECT_EQ(count_lines(its, std::string(" ") + c.file), 1) << its;
    EXPECT_TRUE(shown(c.screen));
    EXPECT_NEAR(x[0], 2.0, 1e-3);
    EXPECT_NEAR(x[1], 1.0, 1e-3);
    EXPECT_LT(fout - 7.0, 1e-6);
  }
}

// In penalised runs on canonical eigenvalues, the eigenvalues (parameters
// npreres + 1 .. npreres + order of the first matrix) stay within their
// bounds on the scale of the parameter vector.
TEST_F(Powell, CanonicalEigenvaluesKeptInBounds) {
  struct Case {
    const char* form;
    double lo, hi;
  };
  const double lo = 1e-4 + 1e-5, hi = 1 - 1e-4 - 1e-5;
  const std::vector<Case> cases = {
      {"ORIGINAL", lo, hi},
      {"LOGARITH", std::log(lo), std::log(hi)},
      {"LOGISTIC", std::log(lo / hi), std::log(hi / lo)},
      {"NO-CANON", -100.0, 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    reset_records();
    options.penalize = true;
    penalties.penchoice = "CANEIG";
    penalties.can_form = c.form;
    estimates.npreres = 1;
    model.kkfit.alloc_b(Bounds{0, 1});
    model.kkfit(1) = 2;
    powell_detail::search_t st;
    st.nparm = 4;
    st.p0.alloc(4);
    st.p.alloc(4);
    st.p0.fill(1.0);
    const double v[4] = {-100.0, 100.0, -100.0, 100.0};
    powell_detail::x2par(st, v);
    EXPECT_EQ(st.p(1), -100.0);
    EXPECT_DOUBLE_EQ(st.p(2), c.hi);
    EXPECT_DOUBLE_EQ(st.p(3), c.lo);
    EXPECT_EQ(st.p(4), 100.0);
  }
}

TEST_F(Powell, StopsOnWhatItCannotSearch) {
  struct Case {
    const char* what;
    std::function<void()> set;
    const char* says;
    std::string also;
  };
  const std::vector<Case> cases = {
      {"equality constraints", [] { estimates.allsame = true; }, "POWELL 4 SAMEVAR", "work in progress"},
      // no valid evaluation yet, and the start is not valid either: the
      // first and last starting values and their number
      {"invalid start", [] { estimates.xbest = -5e35; }, "Routine \"POWELL\": Invalid starting point",
       rtrim(ff(1.0, 2, 2.0))},
      // the best log L still at the record's start value -1e36 counts as no
      // evaluation either
      {"invalid start, nothing evaluated", [] {}, "Routine \"POWELL\": Invalid starting point", ""},
      // every step of the search is a multiple of the scale
      {"zero scale", [] { maximise.powell_scale = 0.0; }, "scale of the search vector must be positive", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    bind(2, [](const double* x) { return x[0] > 0 ? failed_fvalue : 1.0; });
    c.set();
    double x[2] = {1.0, 2.0};
    double fout = 0;
    int32_t status = -1;
    EXPECT_STOP(powell(fout, x, 2, 0, status), c.says);
    EXPECT_TRUE(shown(c.also)) << screen_text();
  }
}

// A best log L from an earlier run below the value at the start (a stored
// best point of other data) and steps too small to change the parameters:
// the rounds lower f without moving s. No direction is built from the zero
// step; the search ends at its start.
TEST_F(Powell, RoundWithoutStepBuildsNoDirection) {
  bind(2, [](const double* x) { return (x[0] - 2) * (x[0] - 2) + (x[1] - 1) * (x[1] - 1); });
  maximise.powell_scale = 1e-20;
  maximise.powell_fdiff = maximise.powell_conv = -1.0;  // three rounds
  estimates.xbest = -0.5 * (2.0 + 1.0);  // f at the start (1, 2) is 2
  double x[2] = {1.0, 2.0};
  double fout = 0;
  int32_t status = -1;
  powell(fout, x, 2, 3, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(x[0], 1.0);
  EXPECT_EQ(x[1], 2.0);
  EXPECT_EQ(fout, 2.0);
  for (const Eval& e : evals) {
    EXPECT_TRUE(std::isfinite(e.x[0]) && std::isfinite(e.x[1]));
  }
  EXPECT_EQ(read_file("Iterates").find("NaN"), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
