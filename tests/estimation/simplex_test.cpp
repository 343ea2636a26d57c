// The Nelder-Mead simplex: REML estimates of the one-way model, each move of
// one iteration on functions where it is known, the start polytope with
// invalid vertices, fixed and tied parameters, and the iteration limit, which
// ends the search without convergence.
#include <cmath>
#include <string>
#include <vector>

#include "dfsearch_fixture.h"
#include "estimation/simplex.h"

namespace tvn::test {
namespace {

class Simplex : public DfSearch {};

TEST_F(Simplex, ReachesRemlEstimatesOfOneWayModel) {
  for (const RemlCase& c : reml_cases()) {
    SCOPED_TRACE(c.what);
    fresh();
    double x[2];
    start(c, x);
    maximise.simplx_its = 1000;
    double fbest = 0;
    simplex(fbest, x, 2);
    EXPECT_TRUE(maximise.converged);
    // a polytope whose values vary by less than 1e-7 lies within 1e-3 of the minimum
    expect_reml(c.m, x, fbest, 1e-3);
    EXPECT_TRUE(options.verbose);
  }
}

// One iteration (limit 0) from the start (1, 1) with steps 0.2 on
// f = (x1 - c1)^2 + w (x2 - c2)^2: vertices (1.2, 1), (1, 1.2) and (1, 1).
TEST_F(Simplex, EachMoveOfOneIteration) {
  struct Case {
    const char* what;
    double c1, c2, w;
    bool kill;                               // (1.1, 1.05) is not a valid point
    std::vector<std::vector<double>> tried;  // points after the polytope
    std::vector<double> best;
  };
  const std::vector<Case> cases = {
      // highest (1, 1.2) reflected through (1.1, 1) to (1.2, 0.8), f 3.28
      // between the lowest 3.24 and the second highest 4
      {"reflection", 3.0, 1.0, 1.0, false, {{1.2, 0.8}}, {1.2, 1.0}},
      // reflected point 3.88 below the lowest 4.24; expanded (1.3, 0.6) 3.25
      {"expansion", 3.0, 0.0, 1.0, false, {{1.2, 0.8}, {1.3, 0.6}}, {1.3, 0.6}},
      // reflected 0.005 below the lowest 0.065, expanded 0.025 not better
      {"expansion refused", 1.25, 0.75, 1.0, false, {{1.2, 0.8}, {1.3, 0.6}}, {1.2, 0.8}},
      // reflected 0.16 between second highest 0.04 and highest 0.2:
      // (1.15, 0.9) halfway to the centroid, 0.0425
      {"outside contraction", 1.2, 1.0, 4.0, false, {{1.2, 0.8}, {1.15, 0.9}}, {1.2, 1.0}},
      // highest (1.2, 1) 0.04, reflected (0.8, 1.2) 0.08 worse: (1.1, 1.05)
      // halfway from the centroid (1, 1.1) to the highest, 0.0125
      {"inside contraction", 1.0, 1.0, 1.0, false, {{0.8, 1.2}, {1.1, 1.05}}, {1.0, 1.0}},
      // the contraction point fails: both other vertices halve their
      // distance to the lowest (1, 1)
      {"shrink", 1.0, 1.0, 1.0, true, {{0.8, 1.2}, {1.1, 1.05}, {1.1, 1.0}, {1.0, 1.1}}, {1.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    const auto f = [c](const double* x) {
      if (c.kill && std::abs(x[0] - 1.1) < 1e-9 && std::abs(x[1] - 1.05) < 1e-9) return failed_fvalue;
      return (x[0] - c.c1) * (x[0] - c.c1) + c.w * (x[1] - c.c2) * (x[1] - c.c2);
    };
    bind(2, f);
    maximise.simplx_its = 0;
    double x[2] = {1.0, 1.0};
    double fbest = 0;
    simplex(fbest, x, 2);
    ASSERT_EQ(evals.size(), 3 + c.tried.size());
    for (size_t k = 0; k < c.tried.size(); ++k) {
      EXPECT_NEAR(evals[3 + k].x[0], c.tried[k][0], 1e-12) << "point " << k;
      EXPECT_NEAR(evals[3 + k].x[1], c.tried[k][1], 1e-12) << "point " << k;
    }
    EXPECT_NEAR(x[0], c.best[0], 1e-12);
    EXPECT_NEAR(x[1], c.best[1], 1e-12);
    EXPECT_EQ(fbest, f(x));
  }
}

// A vertex of the start polytope that is not valid is tried at 1/2, 1/4 and
// 1/8 of its step; invalid at all four, the run stops.
TEST_F(Simplex, StartPolytopeHalvesStepOfInvalidVertex) {
  struct Case {
    double bound;  // points with x1 above it are not valid
    std::vector<double> tried;
    bool stops;
  };
  const std::vector<Case> cases = {
      {1.15, {1.2, 1.1}, false},
      {1.02, {1.2, 1.1, 1.05, 1.025}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    fresh();
    bind(2, [c](const double* x) {
      return x[0] > c.bound ? failed_fvalue : (x[0] - 1) * (x[0] - 1) + (x[1] - 2) * (x[1] - 2);
    });
    maximise.simplx_its = 0;
    double x[2] = {1.0, 1.0};
    double fbest = 0;
    if (c.stops) {
      EXPECT_STOP(simplex(fbest, x, 2), "SIMPLEX: Could not establish initial polytope");
    } else {
      simplex(fbest, x, 2);
    }
    ASSERT_GE(evals.size(), 1 + c.tried.size());
    for (size_t k = 0; k < c.tried.size(); ++k) {
      EXPECT_NEAR(evals[1 + k].x[0], c.tried[k], 1e-12);
      EXPECT_EQ(evals[1 + k].x[1], 1.0);
    }
    if (c.stops) {
      EXPECT_EQ(evals.size(), 1 + c.tried.size());
    }
  }
}

// The limit ends the search after limit + 1 iterations, with progress lines
// every 25, and is not reported as convergence.
TEST_F(Simplex, IterationLimitIsNotConvergence) {
  struct Case {
    int32_t limit;
    double conv;
    int32_t iterations;
  };
  const RemlCase one_way = reml_cases()[0];
  for (const Case c : {Case{50, -1.0, 51}, Case{3, 1e-7, 4}}) {
    SCOPED_TRACE(c.limit);
    fresh();
    double x[2];
    start(one_way, x);
    const double f0 = one_way.m.f(x);
    maximise.simplx_its = c.limit;
    maximise.simplx_conv = c.conv;
    double fbest = 0;
    maximise.converged = true;
    simplex(fbest, x, 2);
    EXPECT_FALSE(maximise.converged);
    EXPECT_TRUE(shown(ff("Simplex: no. of iterates     =", c.iterations)));
    EXPECT_EQ(shown("Simplex: Iterate=   25"), c.limit >= 25);
    EXPECT_EQ(shown("Simplex: Iterate=   50"), c.limit >= 50);
    EXPECT_FALSE(shown("Simplex: Iterate=   75"));
    EXPECT_EQ(fbest, one_way.m.f(x));
    EXPECT_LT(fbest, f0);
  }
}

TEST_F(Simplex, NoFreeParameterReportsInvalidPolytopeAndEnds) {
  const OneWay m = reml_cases()[0].m;
  bind(2, [m](const double* x) { return m.f(x); });
  fixparameters.fixcovparm.fill(true);
  maximise.simplx_its = 1000;
  double x[2] = {3.0, 2.0};
  double fbest = 0;
  simplex(fbest, x, 2);
  EXPECT_EQ(evals.size(), 1u);
  EXPECT_EQ(x[0], 3.0);
  EXPECT_EQ(x[1], 2.0);
  EXPECT_EQ(fbest, m.f(x));
  EXPECT_FALSE(maximise.converged);
  EXPECT_TRUE(options.verbose);
  EXPECT_TRUE(shown(ff("kparm", 0, 2, " jvec", 0, 0)));
  for (const char* s : {"SIMPLEX: Invalid polytope", "Finshing DF search"}) {
    EXPECT_TRUE(shown(s)) << s;
    EXPECT_NE(log_text().find(s), std::string::npos) << s;
  }
  // the table lists every parameter, held constant
  EXPECT_TRUE(shown("   2   par2             Old =    2.000000     New =    2.000000           constant"));
}

// Parameter 2 is held fixed, parameter 3 takes the value of parameter 1:
// every point evaluated keeps both rules; the search settles parameter 1.
TEST_F(Simplex, FixedAndTiedParametersFollowTheirRules) {
  bind(3, [](const double* x) {
    return (x[0] - 2) * (x[0] - 2) + (x[1] - 1) * (x[1] - 1) + (x[2] - 2) * (x[2] - 2);
  });
  fixparameters.fixcovparm(2) = true;
  estimates.allsame = true;
  estimates.kparnos.alloc(3, 2);
  estimates.kparnos.fill(-9);
  estimates.kparnos(3, 1) = 3;
  estimates.kparnos(3, 2) = 1;
  maximise.simplx_its = 1000;
  double x[3] = {1.0, 3.0, 5.0};
  double fbest = 0;
  simplex(fbest, x, 3);
  ASSERT_GT(evals.size(), 3u);
  for (const Eval& e : evals) {
    EXPECT_EQ(e.x[1], 3.0);
    EXPECT_EQ(e.x[2], e.x[0]);
  }
  EXPECT_NEAR(x[0], 2.0, 1e-3);
  EXPECT_EQ(x[1], 3.0);
  EXPECT_EQ(x[2], x[0]);
  EXPECT_TRUE(maximise.converged);
  EXPECT_TRUE(shown(ff("kparm", 1, 3, " jvec", 1, 0, 0)));
  // the free parameter first, then all of them
  const std::string t = screen_text();
  const size_t first = t.find("   1   par1 ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(t.find("   1   par1 ", first + 1), std::string::npos);
  EXPECT_NE(t.find("   3   par3 ", first), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
