// Whole REML runs of a penalised spline ("PSP" covariable) whose random
// coefficients get their covariance matrix from a VAR line of the parameter
// file: AI-REML and EM reach the maximum of the dense REML of the same
// records, -2 log L included (less the log determinant of the penalty,
// which the program leaves out).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_support.h"
#include "support/spline_model.h"

namespace {

using namespace tvn::test;

struct SplineCase {
  const char* name;
  int q, n;
  const char* option;
  int subjects;
};

struct SplineRun : ::testing::TestWithParam<SplineCase> {
  // Runs tavrin with args on the files of model s; r keeps the directory.
  static RunResult run(std::unique_ptr<RunDir>& d, const SplineModel& s, const std::vector<std::string>& args) {
    d = std::make_unique<RunDir>();
    d->write("tavrin.par", s.par_file());
    d->write("data.dat", s.data_file());
    return d->run(TAVRIN_EXE, args);
  }
};

TEST_P(SplineRun, AiremlAndEmReachTheDenseRemlMaximum) {
  const SplineCase& c = GetParam();
  const SplineModel s(c.q, c.n, c.option, c.subjects);
  const dense_model m = s.dense();
  std::vector<double> theta = flat(s.start);
  const double m2 = dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); }, theta);
  const double want = m2 + s.offset();

  const struct {
    std::vector<std::string> args;
    const char* says;
    double rel;  // tolerance of the estimates
  } searches[] = {
      {{"--aireml30,0.00000001", "tavrin.par"}, " *** AI iterate     1", 5e-5},
      // EM stops once log L changes by less than 1e-6
      {{"--emalg5000", "tavrin.par"}, " *** EM round       1", 2e-3},
  };
  for (const auto& run_of : searches) {
    SCOPED_TRACE(run_of.args.front());
    std::unique_ptr<RunDir> d;
    const RunResult r = run(d, s, run_of.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(run_of.says), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" \"TAVRIN\" has finished !"), std::string::npos);
    const std::vector<double> got = best_point(r);
    ASSERT_EQ(got.size(), theta.size()) << r.file("BestPoint");
    for (size_t k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got[k], theta[k], run_of.rel * std::fabs(theta[k]) + 1e-9) << "component " << k + 1;
    EXPECT_NEAR(-2 * best_logl(r), want, 1e-4) << r.file("BestPoint");
    // the first evaluation, at the parameter file's values
    const size_t at = r.out.find("  log L =");
    ASSERT_NE(at, std::string::npos);
    const double start = dense_reml(m, s.start).m2logl + s.offset();
    EXPECT_NEAR(-2 * std::stod(r.out.substr(at + 9)), start, 1e-5 * std::fabs(start));
    if (r.has("AvInfoCovs")) {
      // the AI matrix at the best point: that of the dense REML
      const dense_reml_t dp = dense_reml(m, unflat(m, got));
      std::istringstream in(r.file("AvInfoCovs"));
      double logl = 0, v = 0, top = 0;
      int i = 0, j = 0, seen = 0;
      in >> logl;
      for (double e : dp.devl2) top = std::max(top, std::fabs(e));
      const int nc = m.ncomp();
      while (in >> i >> j >> v) {
        ASSERT_TRUE(i >= 1 && i <= j && j <= nc);
        EXPECT_NEAR(v, -dp.devl2[dense_detail::hpos(i - 1, j - 1, nc)], 1e-6 * top) << i << ' ' << j;
        ++seen;
      }
      EXPECT_EQ(seen, nc * (nc + 1) / 2);
    } else {
      // EM: log L never falls
      std::istringstream in(r.out);
      std::string line;
      double last = -1e300;
      while (std::getline(in, line)) {
        if (line.rfind(" *** EM round", 0) != 0) continue;
        const double l = std::stod(line.substr(line.find("log L =") + 7));
        EXPECT_GE(l, last - 1e-7) << line;
        last = l;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Penalties, SplineRun,
                         ::testing::Values(SplineCase{"uni_dd2", 1, 6, "DD2", 150}, SplineCase{"uni_can", 1, 5, "CAN", 150},
                                           SplineCase{"two_dd1", 2, 6, "DD1", 120},
                                           SplineCase{"two_dd2", 2, 5, "DD2", 120}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
