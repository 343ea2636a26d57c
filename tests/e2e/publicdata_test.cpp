// Two public data sets with known REML estimates, run with a tight
// criterion: Dyestuff2 (Box and Tiao), whose batch variance has its maximum
// at 0, and sleepstudy (Belenky et al.), a random intercept and slope on
// days per subject. From every start the run ends with status 0 at the
// dense REML optimum, says it converged and prints no "not converged" line;
// days in another unit give the estimates transformed, or, where a day is
// no longer a whole number, a stop.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_support.h"

namespace tvn::test {
namespace {

const char* const tight = "--aireml100,0.000000000001";

// No line of the run says that a search did not converge.
void expect_converged(const RunResult& r) {
  for (const std::string& f : {r.out, r.file("Iterates"), r.file("SumEstimates.out")}) {
    EXPECT_EQ(f.find("not converged"), std::string::npos) << f;
    EXPECT_EQ(f.find("has not been achieved"), std::string::npos) << f;
  }
  EXPECT_EQ(r.out.find("WARNING: the maximisation"), std::string::npos) << r.out;
}

// The parameter file of a fixture with its starting matrices replaced.
std::string with_start(const RunDir& d, const std::string& from, const std::string& to) {
  std::string par = file_text(d.path() / "tavrin.par");
  const size_t at = par.find(from);
  EXPECT_NE(at, std::string::npos) << par;
  if (at != std::string::npos) par.replace(at, from.size(), to);
  return par;
}

// The record lines "y level ..." of a fixture: y and the first code.
struct Records {
  std::vector<double> y;
  std::vector<int> code, x;  // the second and third columns
};
Records records_of(const std::string& text) {
  Records r;
  std::istringstream in(text);
  double y = 0;
  int c = 0, x = 0, id = 0;
  while (in >> y >> c >> x >> id) {
    r.y.push_back(y);
    r.code.push_back(c);
    r.x.push_back(x);
  }
  return r;
}

// ---- Dyestuff2: 6 batches of 5 samples, "yield batch sample"

// Without the batches: the mean alone (the model at the bound); with them:
// the mean and the batches, independent.
dense_model dyestuff(const std::string& data, bool batches) {
  std::istringstream in(data);
  dense_model m;
  dense_effect b;
  double y = 0;
  int batch = 0, sample = 0;
  std::vector<int> of;
  while (in >> y >> batch >> sample) {
    m.y.push_back(y);
    m.trait.push_back(1);
    m.subject.push_back(sample);
    of.push_back(batch);
  }
  const int n = static_cast<int>(m.y.size());
  m.x = Dense::of(n, 1, [](int, int) { return 1.0; });
  b.a = Dense::identity(6);
  b.z = Dense::of(n, 6, [&](int i, int j) { return of[static_cast<size_t>(i - 1)] == j ? 1.0 : 0.0; });
  if (batches) m.effects.push_back(b);
  return m;
}

TEST(Dyestuff2, BatchVarianceAtZeroConvergesFromEveryStart) {
  const struct {
    const char* residual;
    const char* batch;
  } starts[] = {{"10.0", "1.0"}, {"13.8", "0.1"}, {"1.0", "1.0"}, {"13.0", "0.001"}};
  for (const auto& s : starts) {
    SCOPED_TRACE(std::string(s.residual) + " " + s.batch);
    RunDir d(TVN_FIXTURES, "dyestuff2");
    d.write("tavrin.par", with_start(d, "VAR residual 1\n  10.0\nVAR batch 1\n  1.0\n",
                                     std::string("VAR residual 1\n  ") + s.residual + "\nVAR batch 1\n  " + s.batch +
                                         "\nSPECIAL\n  FORCE-SE\nEND\n"));
    const RunResult r = d.run(TAVRIN_EXE, {"--threads1", tight, "tavrin.par"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_converged(r);
    EXPECT_NE(r.out.find("they are estimated at their bound 0"), std::string::npos) << r.out;
    const std::string data = r.file("data.dat");
    const dense_model mean = dyestuff(data, false), full = dyestuff(data, true);
    // the maximum of the mean alone: the residual variance is the sample
    // variance (lme4: 13.806, the mean 5.6656), and log L falls as the
    // batch variance rises from 0
    double sum = 0, sq = 0;
    for (double y : mean.y) sum += y;
    for (double y : mean.y) sq += (y - sum / 30) * (y - sum / 30);
    const double s2 = sq / 29;
    EXPECT_NEAR(s2, 13.806, 5e-4);
    EXPECT_NEAR(sum / 30, 5.6656, 5e-5);
    const double m2 = dense_reml(mean, {{s2}}).m2logl;
    const dense_reml_t at = dense_reml(full, {{s2}, {0.0}});
    ASSERT_TRUE(at.valid);
    ASSERT_LT(at.devl1[1], 0);
    EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * std::fabs(m2));
    const std::vector<double> got = best_point(r);
    ASSERT_EQ(got.size(), 2u) << r.file("BestPoint");
    EXPECT_NEAR(got[0], s2, 1e-6 * s2);
    EXPECT_EQ(got[1], 0.0);
    const std::string est = r.file("SumEstimates.out");
    // the residual variance with its sampling error from the model at the bound
    const double se = std::sqrt(-1 / dense_reml(mean, {{s2}}).devl2[0]);
    const std::vector<double> v = sum_estimates(est);
    ASSERT_EQ(v.size(), 2u) << est;
    std::istringstream lines(est);
    std::string line;
    double res_se = -1;
    while (std::getline(lines, line))
      if (line.find("   1  COVS Z 1 1") == 0) std::istringstream(line.substr(16)) >> res_se >> res_se;
    EXPECT_NEAR(res_se, se, 1e-5 * se) << est;
    EXPECT_NE(est.find("COVS A 1 1        0.00000                n/a   vrat     0.000     n/a  at bound"),
              std::string::npos)
        << est;
    // the batch predictions are 0 and known without error: no accuracy
    const std::string sol = r.file("RnSoln_batch.dat");
    std::istringstream rows(sol);
    std::getline(rows, line);
    int n = 0;
    while (std::getline(rows, line)) {
      ++n;
      EXPECT_NE(line.find("    0.0000000         0.0000000          n/a"), std::string::npos) << sol;
    }
    EXPECT_EQ(n, 6) << sol;
  }
}

// ---- sleepstudy: 18 subjects, days 0..9, "reaction subject days record"

// The mean and a regression on days fixed, per subject an intercept and a
// slope: one effect of two values (their covariance estimated) or two
// effects of one (diagonal).
dense_model sleep(const std::string& data, bool diagonal) {
  const Records r = records_of(data);
  dense_model m;
  const int n = static_cast<int>(r.y.size());
  m.y = r.y;
  m.trait.assign(n, 1);
  for (int i = 1; i <= n; ++i) m.subject.push_back(i);
  m.x = Dense::of(n, 2, [&](int i, int j) { return j == 1 ? 1.0 : r.x[static_cast<size_t>(i - 1)]; });
  std::vector<int> subj;
  for (int c : r.code) {
    int s = 0;
    while (s < static_cast<int>(subj.size()) && subj[static_cast<size_t>(s)] != c) ++s;
    if (s == static_cast<int>(subj.size())) subj.push_back(c);
  }
  const auto level = [&](int i) {
    int s = 0;
    while (subj[static_cast<size_t>(s)] != r.code[static_cast<size_t>(i - 1)]) ++s;
    return s;
  };
  const int ns = static_cast<int>(subj.size());
  const auto days = [&](int i) { return static_cast<double>(r.x[static_cast<size_t>(i - 1)]); };
  if (diagonal) {
    dense_effect a, b;
    a.a = b.a = Dense::identity(ns);
    a.z = Dense::of(n, ns, [&](int i, int j) { return level(i) + 1 == j ? 1.0 : 0.0; });
    b.z = Dense::of(n, ns, [&](int i, int j) { return level(i) + 1 == j ? days(i) : 0.0; });
    m.effects = {a, b};
  } else {
    dense_effect g;
    g.t = 2;
    g.a = Dense::identity(ns);
    g.z = Dense::of(n, 2 * ns, [&](int i, int j) {
      if ((j - 1) / 2 != level(i)) return 0.0;
      return j % 2 == 1 ? 1.0 : days(i);
    });
    m.effects = {g};
  }
  return m;
}

TEST(Sleepstudy, InterceptAndSlopeConvergeFromEveryStartAtTheDenseOptimum) {
  const struct {
    bool diagonal;
    const char* start;  // residual; intercept, covariance, slope
    double r, a, c, s;
  } cases[] = {{false, "as given", 500, 500, 0, 20},  {false, "small", 100, 100, 1, 1},
               {false, "correlated", 300, 300, 50, 50}, {false, "negative", 2000, 2000, -20, 10},
               {true, "as given", 500, 500, 0, 20},   {true, "small", 100, 100, 0, 1},
               {true, "large", 300, 300, 0, 50}};
  const std::string given = "VAR residual 1 HOM days\n  500.0\nVAR subject 2\n  500.0 0.0\n  20.0\n";
  std::unique_ptr<RunDir> first;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.diagonal ? "diagonal, " : "unstructured, ") + c.start);
    RunDir d(TVN_FIXTURES, "sleepstudy");
    std::ostringstream v;
    v.precision(17);
    v << "VAR residual 1 HOM days\n  " << c.r << "\nVAR subject 2" << (c.diagonal ? " DIAG" : "") << "\n  " << c.a;
    if (!c.diagonal) v << ' ' << c.c << "\n ";
    v << ' ' << c.s << "\n";
    d.write("tavrin.par", with_start(d, given, v.str() + "SPECIAL\n  EXTRA_BEST\nEND\n"));
    const RunResult r = d.run(TAVRIN_EXE, {"--threads1", tight, "tavrin.par"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_converged(r);
    const dense_model m = sleep(r.file("data.dat"), c.diagonal);
    std::vector<double> theta = best_point(r);
    const double m2 =
        dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); }, theta);
    // lme4's REML criterion (-2 log L with its constant): 1743.6 (1743.7 diagonal)
    EXPECT_NEAR(m2 + 178 * std::log(2 * M_PI), c.diagonal ? 1743.67 : 1743.63, 0.01);
    EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * std::fabs(m2));
    const std::vector<double> got = best_point(r);
    ASSERT_EQ(got.size(), theta.size()) << r.file("BestPoint");
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], theta[k], 1e-6 * theta[0]) << "component " << k + 1;
    if (!c.diagonal) {
      // lme4: residual 654.94, intercept 612.10, slope 35.07, correlation 0.066
      EXPECT_NEAR(theta[0], 654.94, 0.01);
      EXPECT_NEAR(theta[1], 612.09, 0.02);
      EXPECT_NEAR(theta[3], 35.072, 0.001);
      EXPECT_NEAR(theta[2] / std::sqrt(theta[1] * theta[3]), 0.066, 5e-4);
    }
    // the sampling errors of the subject's matrix: those of the dense AI matrix
    const Dense inv = inverse_ai(m, theta);
    const auto rec = extended_records(r.file("BestExtended"));
    ASSERT_EQ(rec.size(), c.diagonal ? 2u : 3u) << r.file("BestExtended");
    for (size_t k = 0; k < rec.size(); ++k) {
      const int at = static_cast<int>(k) + 2;
      EXPECT_NEAR(rec[k][2], theta[k + 1], 1e-6 * theta[1]) << k;
      EXPECT_NEAR(rec[k][3], std::sqrt(inv(at, at)), 1e-5 * std::sqrt(inv(at, at))) << k;
    }
    // the best point's log L is that of a fresh evaluation there
    const RunResult again = d.run(TAVRIN_EXE, {"--threads1", "-c", "--like1", "tavrin.par"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    std::istringstream l(again.file("LogLikeOnly"));
    double like = 0;
    l >> like;
    EXPECT_NEAR(like, best_logl(r), 1e-13 * std::fabs(like));
  }
}

// The days in another unit: the control variable of the regression on
// days, and its covariable, times c. In a unit that keeps every value whole
// the run ends at the dense optimum of its data, which is that of days
// transformed: the subject's matrix D K D with D = diag(1, 1/c), the
// residual the same, log L lower by log c (the constant of the fixed
// regression on days). A value that is not whole stops the run, naming the
// file, the line and the value: cut to its whole part, every day of the
// first ten would be day 0.
TEST(Sleepstudy, ControlVariableInAnotherUnitIsWholeOrStops) {
  struct Case {
    double c;
    const char* stop;  // the first line of the stop, "" for a run
  };
  const Case cases[] = {{1, ""},
                        {2, ""},
                        {3, ""},
                        {0.1, " Data file \"data.dat\", line 2: the control variable \"days\" of a random regression"
                              " is 0.1, not a whole number\n"},
                        {0.5, " Data file \"data.dat\", line 2: the control variable \"days\" of a random regression"
                              " is 0.5, not a whole number\n"}};
  std::vector<double> base;
  double base_logl = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("days x " + std::to_string(c.c));
    RunDir d(TVN_FIXTURES, "sleepstudy");
    std::istringstream in(file_text(d.path() / "data.dat"));
    std::ostringstream data;
    data.precision(17);
    for (std::string y, s, id; true;) {
      double days = 0;
      if (!(in >> y >> s >> days >> id)) break;
      data << y << ' ' << s << ' ' << days * c.c << ' ' << id << '\n';
    }
    d.write("data.dat", data.str());
    const RunResult r = d.run(TAVRIN_EXE, {"--threads1", tight, "tavrin.par"});
    if (*c.stop) {
      EXPECT_EQ(r.status, 1) << r.out;
      expect_in_order(r.out, {c.stop, " ... the basis functions are evaluated at the whole values of the control variable:\n",
                              "     give it in a unit in which every value is a whole number\n",
                              "      -- the problem is most likely at record =       2\n"});
      EXPECT_NE(r.log().find(std::string(c.stop).substr(1, 80)), std::string::npos) << r.log();
      EXPECT_FALSE(r.has("BestPoint"));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_converged(r);
    const dense_model m = sleep(r.file("data.dat"), false);
    std::vector<double> theta = best_point(r);
    const double m2 =
        dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); }, theta);
    EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * std::fabs(m2));
    const std::vector<double> got = best_point(r);
    ASSERT_EQ(got.size(), 4u) << r.file("BestPoint");
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], theta[k], 1e-6 * theta[0]) << "component " << k + 1;
    if (c.c == 1) {
      base = got;
      base_logl = best_logl(r);
      continue;
    }
    EXPECT_NEAR(best_logl(r), base_logl - std::log(c.c), 1e-9 * std::fabs(base_logl));
    const double f[] = {1, 1, 1 / c.c, 1 / (c.c * c.c)};  // residual; intercept, covariance, slope
    for (size_t k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got[k], f[k] * base[k], 1e-6 * f[k] * std::fabs(base[k])) << "component " << k + 1;
  }
}

}  // namespace
}  // namespace tvn::test
