// A whole random-regression REML run: a Legendre polynomial of age for the
// animal effect and a constant one for the permanent environment; the
// estimates written equal the maximum of a dense REML of the same model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_support.h"

namespace {

using namespace tvn::test;

// Data lines "y animal pe age herd"; the Legendre functions of order 2 of
// age scaled to [-1, 1], sqrt(1/2) and sqrt(3/2) x.
dense_model rr_model(const std::string& ped, const std::string& data, int nherd) {
  dense_model m;
  int nanim = 0;
  dense_effect anim, pe;
  anim.a = nrm_of_file(ped, nanim);
  anim.t = 2;
  pe.a = dense_matrix(nanim, nanim);
  for (int i = 0; i < nanim; ++i) pe.a(i, i) = 1;
  std::istringstream in(data);
  std::vector<int> an, herd;
  std::vector<double> age;
  double y = 0, ag = 0;
  int a = 0, p = 0, h = 0;
  while (in >> y >> a >> p >> ag >> h) {
    m.y.push_back(y);
    an.push_back(a);
    age.push_back(ag);
    herd.push_back(h);
  }
  const int n = static_cast<int>(m.y.size());
  const double lo = *std::min_element(age.begin(), age.end()), hi = *std::max_element(age.begin(), age.end());
  m.x = dense_matrix(n, nherd);
  anim.z = dense_matrix(n, 2 * nanim);
  pe.z = dense_matrix(n, nanim);
  for (int r = 0; r < n; ++r) {
    m.subject.push_back(r + 1);  // independent residuals
    m.trait.push_back(1);
    m.x(r, herd[r] - 1) = 1;
    const double x = -1 + 2 * (age[r] - lo) / (hi - lo);
    anim.z(r, 2 * (an[r] - 1)) = std::sqrt(0.5);
    anim.z(r, 2 * (an[r] - 1) + 1) = std::sqrt(1.5) * x;
    pe.z(r, an[r] - 1) = std::sqrt(0.5);
  }
  drop_empty_columns(m.x);
  m.effects = {anim, pe};
  return m;
}

// The permanent environmental variance is poorly determined (its likelihood
// is flat): AI-REML runs until the gradient vanishes.
TEST(RandomRegressionRun, EstimatesAreTheDenseRemlMaximum) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "rr_animal", {"--aireml60,0.00000000001", "tavrin.par"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LE(ai_iterates(r) - 1, 15);
  EXPECT_TRUE(r.has("age_LEG2.baf"));
  const dense_model m = rr_model(r.file("ped.dat"), r.file("data.dat"), 5);
  // Newton steps from the run's estimates: they stay only where the dense
  // gradient vanishes
  std::vector<double> theta = best_point(r);
  const double m2 = dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); },
                                 theta);
  expect_same_estimates(sum_estimates(r.file("SumEstimates.out")), theta);
  expect_same_estimates(best_point(r), theta);
  EXPECT_NEAR(-2 * best_logl(r), m2, 1e-4);
}

// Starting with the larger variance on the second coefficient, the factor of
// the animal matrix pivots (without log-scale diagonals no change of the
// parameterisation orders it anew): the sampling errors of every component
// and of the correlation are the delta method on the dense inverse AI matrix.
TEST(RandomRegressionRun, SamplingErrorsUnderPivotingAreTheDenseOnes) {
  auto d = std::make_unique<RunDir>(TVN_FIXTURES, "rr_animal");
  std::string text = file_text(d->path() / "tavrin.par");
  const std::string from = "VAR animal 2\n  3.0 0.5\n  1.0\n";
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), "VAR animal 2\n  1.0 0.5\n  3.0\n");
  d->write("tavrin.par", text + "SPECIAL\n  EXTRA_BEST\nEND\n");
  const RunResult r = d->run(TAVRIN_EXE, {"--threads1", "--nologd", "--aireml60,0.00000000001", "tavrin.par"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.file("AvInfoParms").find("Variance F  2  1"), std::string::npos) << r.file("AvInfoParms");
  const dense_model m = rr_model(r.file("ped.dat"), r.file("data.dat"), 5);
  const std::vector<double> th = best_point(r);
  ASSERT_EQ(th.size(), 5u);  // residual, animal K (3), pe
  const dense_matrix v = inverse_ai(m, th);
  // the residual variance: its line of the summary, 6 digits
  std::istringstream sum(r.file("SumEstimates.out"));
  std::string line;
  double res_se = -1;
  while (std::getline(sum, line))
    if (line.find("   1  COVS Z 1 1 1") == 0) {
      std::istringstream l(line.substr(19));
      double x = 0;
      l >> x >> res_se;
    }
  EXPECT_NEAR(res_se, std::sqrt(v(0, 0)), 1e-5 * std::sqrt(v(0, 0)));
  // animal K11 K12 K22 with the correlation, then pe
  const auto rec = extended_records(r.file("BestExtended"));
  ASSERT_EQ(rec.size(), 4u) << r.file("BestExtended");
  for (int c = 1; c <= 4; ++c) {
    EXPECT_NEAR(rec[c - 1][2], th[c], 1e-9 * th[c]) << c;
    EXPECT_NEAR(rec[c - 1][3], std::sqrt(v(c, c)), 2e-4 * std::sqrt(v(c, c))) << c;
  }
  auto corr = [](const std::vector<double>& t) { return t[2] / std::sqrt(t[1] * t[3]); };
  EXPECT_NEAR(rec[1][4], corr(th), 1e-9);
  EXPECT_NEAR(rec[1][5], delta_se(corr, th, v), 2e-4 * delta_se(corr, th, v));
}

}  // namespace
