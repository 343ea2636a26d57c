// The same data in other units: a trait multiplied by c = 1e-4 .. 1e3 gives
// its covariance components multiplied by c (covariances) or c^2
// (variances), the same ratios and correlations with the same sampling
// errors, and a log likelihood shifted by (n - rank X) log c over its
// records; in a univariate model and in a two-trait model with one trait
// rescaled. No run stops on its starting values or ends at a floor.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_support.h"
#include "support/textnums.h"

namespace {

using namespace tvn::test;

struct ScaleCase {
  const char* label;
  const char* fixture;
  bool two;  // two traits, the second rescaled; else the one trait
  double c;
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.label; }

struct scaled_run {
  RunResult r;
  std::unique_ptr<RunDir> d;
  int free_records = 0;  // records of the rescaled trait less the rank of its fixed effects
};

// The univariate fixture at 0.5 c (its raw variance then lies within the
// limits of the run at every c), or trait 2 of the two-trait one at c; the
// starting values in the same unit.
scaled_run run_at(const ScaleCase& sc, double c) {
  scaled_run s;
  s.d = std::make_unique<RunDir>(TVN_FIXTURES, sc.fixture);
  const double f = sc.two ? c : 0.5 * c;
  std::istringstream in(file_text(s.d->path() / "data.dat"));
  std::ostringstream out;
  std::string line;
  std::set<int> herds;
  while (std::getline(in, line)) {
    std::vector<double> v = numbers_of_text(line);
    if (v.empty()) continue;
    const bool scaled = !sc.two || v[0] == 2;
    if (scaled) {
      v[sc.two ? 1 : 0] *= f;
      ++s.free_records;
      herds.insert(static_cast<int>(v.back()));
    }
    for (size_t i = 0; i < v.size(); ++i)
      out << (i ? " " : "") << (i == (sc.two ? 1u : 0u) ? exact_text(v[i]) : std::to_string(static_cast<int>(v[i])));
    out << '\n';
  }
  s.free_records -= static_cast<int>(herds.size());
  s.d->write("data.dat", out.str());
  std::string par = file_text(s.d->path() / "tavrin.par");
  auto put = [&](const std::string& from, const std::string& to) {
    const size_t at = par.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    par.replace(at, from.size(), to);
  };
  if (sc.two) {
    put("  3.0 0.5\n  1.5\n", "  3.0 " + exact_text(0.5 * f) + "\n  " + exact_text(1.5 * f * f) + "\n");
    put("  2.0 0.5\n  1.0\n", "  2.0 " + exact_text(0.5 * f) + "\n  " + exact_text(1.0 * f * f) + "\n");
  } else {
    put("VAR residual 1\n  3.0\n", "VAR residual 1\n  " + exact_text(3.0 * f * f) + "\n");
    put("VAR animal 1\n  2.0\n", "VAR animal 1\n  " + exact_text(2.0 * f * f) + "\n");
  }
  s.d->write("tavrin.par", par + "SPECIAL\n  EXTRA_BEST\nEND\n");
  s.r = s.d->run(TAVRIN_EXE, {"--threads1", "--aireml30,0.0000000001", "tavrin.par"});
  return s;
}

class TraitUnit : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(TraitUnit, ResultsScaleWithTheUnit) {
  const ScaleCase& sc = GetParam();
  const scaled_run ref = run_at(sc, 1.0);
  ASSERT_EQ(ref.r.status, 0) << ref.r.out;
  const std::vector<double> th1 = best_point(ref.r);
  const auto rec1 = extended_records(ref.r.file("BestExtended"));
  // the power of c in each component: trait 2 enters (1,2) once and (2,2) twice
  const std::vector<int> power = sc.two ? std::vector<int>{0, 1, 2} : std::vector<int>{2};
  const size_t per = power.size();
  {
    const double c = sc.c;
    const scaled_run s = run_at(sc, c);
    ASSERT_EQ(s.r.status, 0) << s.r.out;
    EXPECT_NE(s.r.out.find(" \"TAVRIN\" has finished !"), std::string::npos);
    for (const char* absent : {"Invalid covariance matrix", "not safely positive definite", "at bound"}) {
      EXPECT_EQ(s.r.out.find(absent), std::string::npos) << absent;
      EXPECT_EQ(s.r.file("SumEstimates.out").find(absent), std::string::npos) << absent;
    }
    // the components
    const std::vector<double> th = best_point(s.r);
    ASSERT_EQ(th.size(), th1.size());
    for (size_t i = 0; i < th.size(); ++i) {
      const double f = std::pow(c, power[i % per]);
      EXPECT_NEAR(th[i] / f, th1[i], 1e-6 * std::fabs(th1[i])) << "component " << i + 1;
    }
    // log L over the records of the rescaled trait
    EXPECT_NEAR(best_logl(s.r) - best_logl(ref.r), -s.free_records * std::log(c), 1e-6 * std::fabs(best_logl(ref.r)));
    // values and sampling errors of the components, ratios and correlations
    const auto rec = extended_records(s.r.file("BestExtended"));
    ASSERT_EQ(rec.size(), rec1.size());
    for (size_t i = 0; i < rec.size(); ++i) {
      const double f = std::pow(c, power[i % per]);
      EXPECT_NEAR(rec[i][2] / f, rec1[i][2], 1e-6 * std::fabs(rec1[i][2])) << "record " << i + 1;
      EXPECT_NEAR(rec[i][3] / f, rec1[i][3], 1e-6 * std::fabs(rec1[i][3])) << "record " << i + 1;
      EXPECT_NEAR(rec[i][4], rec1[i][4], 1e-6) << "record " << i + 1;
      EXPECT_NEAR(rec[i][5], rec1[i][5], 1e-6 * std::fabs(rec1[i][5]) + 1e-12) << "record " << i + 1;
    }
  }
}

std::vector<ScaleCase> scale_cases() {
  std::vector<ScaleCase> v;
  const struct {
    const char* label;
    double c;
  } units[] = {{"c1em4", 1e-4}, {"c1em2", 1e-2}, {"c1e2", 1e2}, {"c1e3", 1e3}};
  for (const auto& u : units) {
    v.push_back({u.label, "reml_uni", false, u.c});
    v.push_back({u.label, "reml_two", true, u.c});
  }
  return v;
}

// against the run at c = 1
INSTANTIATE_TEST_SUITE_P(Models, TraitUnit, ::testing::ValuesIn(scale_cases()), [](const auto& i) {
  return std::string(i.param.two ? "two_traits_second_" : "univariate_") + i.param.label;
});

}  // namespace
