// A random regression on ordinary polynomials ("POL") of a control
// variable recorded in another unit: the control variable times c gives
// the same fit transformed. The coefficients' covariance matrix becomes
// D K D with D = diag(1, 1/c), the residual variance stays, and log L falls
// by log c, the log of the determinant of the fixed regression on the
// control variable (log|X'V^-1 X| rises by 2 log c). Orthodont (Potthoff and
// Roy) in years, months and days, sleepstudy (Belenky et al.) in days,
// hours and minutes: every run ends at the dense REML maximum of its data,
// with no variance held at a floor and no matrix said to be at the edge of
// its parameter space, however small the slope's variance is in its unit.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_support.h"
#include "support/textnums.h"

namespace tvn::test {
namespace {

struct UnitCase {
  const char* label;
  const char* fixture;
  int tcol;      // column of the control variable in the data lines (from 0)
  int sexcol;    // column of a fixed class of two levels (-1 none)
  const char* start;  // the starting matrix of the coefficients, in the unit of the fixture
  double c[3];   // the units of the control variable, the first that of the fixture
  // the dense maximum in the fixture's unit (published fits): log L of the
  // program (no 2 pi), residual, intercept and slope variances, their correlation
  double logl, res, var0, var1, corr, tol;
};

void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.label; }

// The data lines with the control variable times c (whole numbers).
std::string scaled_data(const std::string& text, int tcol, double c) {
  std::istringstream in(text);
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    if (w.empty()) continue;
    w[static_cast<size_t>(tcol)] = std::to_string(std::llround(std::stod(w[static_cast<size_t>(tcol)]) * c));
    for (size_t i = 0; i < w.size(); ++i) out << (i ? " " : "") << w[i];
    out << '\n';
  }
  return out.str();
}

// y = X b + Z u + e per record: X the mean, the second level of the class
// (when there is one) and the control variable t; per subject an intercept
// and a slope on t with their covariance; residuals independent.
dense_model pol_model(const std::string& data, const UnitCase& c) {
  dense_model m;
  std::vector<int> subj, sex;
  std::vector<double> t;
  std::istringstream in(data);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<double> v = numbers_of_text(line);
    if (v.empty()) continue;
    m.y.push_back(v[0]);
    subj.push_back(static_cast<int>(v[1]));
    t.push_back(v[static_cast<size_t>(c.tcol)]);
    sex.push_back(c.sexcol < 0 ? 1 : static_cast<int>(v[static_cast<size_t>(c.sexcol)]));
  }
  const int n = static_cast<int>(m.y.size());
  std::vector<int> ids;  // subjects in order of appearance
  std::vector<int> level(static_cast<size_t>(n));
  for (int r = 0; r < n; ++r) {
    int s = 0;
    while (s < static_cast<int>(ids.size()) && ids[static_cast<size_t>(s)] != subj[static_cast<size_t>(r)]) ++s;
    if (s == static_cast<int>(ids.size())) ids.push_back(subj[static_cast<size_t>(r)]);
    level[static_cast<size_t>(r)] = s;
  }
  m.trait.assign(static_cast<size_t>(n), 1);
  for (int r = 1; r <= n; ++r) m.subject.push_back(r);
  const int p = c.sexcol < 0 ? 2 : 3;
  m.x = Dense::of(n, p, [&](int i, int j) {
    const size_t r = static_cast<size_t>(i - 1);
    if (j == 1) return 1.0;
    if (j == p) return t[r];
    return sex[r] == 2 ? 1.0 : 0.0;
  });
  dense_effect g;
  g.t = 2;
  g.a = Dense::identity(static_cast<int>(ids.size()));
  g.z = Dense::of(n, 2 * static_cast<int>(ids.size()), [&](int i, int j) {
    const size_t r = static_cast<size_t>(i - 1);
    if ((j - 1) / 2 != level[r]) return 0.0;
    return j % 2 == 1 ? 1.0 : t[r];
  });
  m.effects = {g};
  return m;
}

// Components (residual, K11, K12, K22) in the unit f times the fixture's.
std::vector<double> in_unit(const std::vector<double>& th, double f) {
  return {th[0], th[1], th[2] / f, th[3] / (f * f)};
}

class ControlVariableUnit : public ::testing::TestWithParam<UnitCase> {};

TEST_P(ControlVariableUnit, FitTransformsWithTheUnitAtTheDenseMaximum) {
  const UnitCase& c = GetParam();
  // the dense maximum in the fixture's unit, from the run there
  std::vector<double> base;
  double base_m2 = 0;
  for (const double unit : c.c) {
    const double f = unit / c.c[0];
    SCOPED_TRACE("control variable times " + text17(f));
    RunDir d(TVN_FIXTURES, c.fixture);
    d.write("data.dat", scaled_data(file_text(d.path() / "data.dat"), c.tcol, f));
    std::vector<double> k = numbers_of_text(c.start);
    std::string par = file_text(d.path() / "tavrin.par");
    const std::string from = std::string("VAR subject 2\n") + c.start;
    ASSERT_NE(par.find(from), std::string::npos) << par;
    par.replace(par.find(from), from.size(),
                "VAR subject 2\n  " + text17(k[0]) + " " + text17(k[1] / f) + "\n  " + text17(k[2] / (f * f)) + "\n");
    d.write("tavrin.par", par);
    const dense_model m = pol_model(file_text(d.path() / "data.dat"), c);
    if (base.empty()) {
      const RunResult r = d.run(TAVRIN_EXE, {"--threads1", "--aireml100,0.000000000001", "tavrin.par"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      base = best_point(r);
      ASSERT_EQ(base.size(), 4u) << r.file("BestPoint");
      base_m2 = dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); }, base);
      // the published fits
      EXPECT_NEAR(-0.5 * base_m2, c.logl, 1e-6);
      EXPECT_NEAR(std::sqrt(base[0]), c.res, c.tol);
      EXPECT_NEAR(std::sqrt(base[1]), c.var0, c.tol);
      EXPECT_NEAR(std::sqrt(base[3]), c.var1, c.tol);
      EXPECT_NEAR(base[2] / std::sqrt(base[1] * base[3]), c.corr, 1e-3);
    }
    // the dense maximum in this unit: the base one transformed, log L lower by log f
    const std::vector<double> want = in_unit(base, f);
    const dense_reml_t at = dense_reml(m, unflat(m, want));
    ASSERT_TRUE(at.valid);
    EXPECT_NEAR(at.m2logl, base_m2 + 2 * std::log(f), 1e-10 * std::fabs(base_m2));
    // the gradient vanishes there, in the units of the components
    for (size_t i = 0; i < want.size(); ++i) {
      const double unit_i = i == 2 ? std::sqrt(want[1] * want[3]) : want[i];
      EXPECT_LT(std::fabs(at.devl1[i] * unit_i), 1e-5) << "component " << i + 1;
    }
    for (const bool tight : {true, false}) {
      SCOPED_TRACE(tight ? "tight criterion" : "default criterion");
      std::vector<std::string> args = {"--threads1"};
      if (tight) args.push_back("--aireml100,0.000000000001");
      args.push_back("tavrin.par");
      const RunResult r = d.run(TAVRIN_EXE, args);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      const std::string est = r.file("SumEstimates.out");
      for (const std::string& text : {r.out, est, r.file("Iterates")}) {
        EXPECT_EQ(text.find("not converged"), std::string::npos) << text;
        EXPECT_EQ(text.find("edge of its parameter space"), std::string::npos) << text;
        EXPECT_EQ(text.find("at their floor"), std::string::npos) << text;
        EXPECT_EQ(text.find("at bound"), std::string::npos) << text;
      }
      EXPECT_NE(r.out.find(" \"TAVRIN\" has finished !"), std::string::npos) << r.out;
      if (!tight) {
        // the default criterion: a change in log L below 5e-4
        EXPECT_NEAR(best_logl(r), -0.5 * at.m2logl, 5e-4) << r.file("BestPoint");
        continue;
      }
      EXPECT_NEAR(-2 * best_logl(r), at.m2logl, 1e-9 * std::fabs(at.m2logl)) << r.file("BestPoint");
      const std::vector<double> got = best_point(r);
      ASSERT_EQ(got.size(), 4u) << r.file("BestPoint");
      for (size_t i = 0; i < got.size(); ++i) {
        const double unit_i = i == 2 ? std::sqrt(want[1] * want[3]) : want[i];
        EXPECT_NEAR(got[i], want[i], 1e-6 * unit_i) << "component " << i + 1;
      }
    }
  }
}

// Orthodont: nlme's fit of distance ~ age + Sex, random = ~ age | Subject
// (SDs 1.3100, 2.7970 and 0.2264, correlation -0.766); sleepstudy: lme4's
// fit of Reaction ~ Days + (Days | Subject) (variances 654.94, 612.09 and
// 35.072, correlation 0.066).
const UnitCase cases[] = {
    {"OrthodontYearsMonthsDays", "orthodont", 2, 3, "  5.0 0.0\n  0.05\n", {1, 12, 365}, -121.128383, 1.3100,
     2.7970, 0.2264, -0.766, 1e-4},
    {"SleepstudyDaysHoursMinutes", "sleepstudy", 2, -1, "  500.0 0.0\n  20.0\n", {1, 24, 1440}, -708.243077,
     std::sqrt(654.94), std::sqrt(612.09), std::sqrt(35.072), 0.066, 1e-3},
};

INSTANTIATE_TEST_SUITE_P(PublicData, ControlVariableUnit, ::testing::ValuesIn(cases),
                         [](const auto& i) { return std::string(i.param.label); });

}  // namespace
}  // namespace tvn::test
