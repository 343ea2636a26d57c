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
#include "reml_fixture.h"
#include "support/textnums.h"

namespace {

using namespace tvn::test;
using tvn::test::dense_detail::hpos;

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

// The model above on the principal-component scale ("RR PC", the animal's
// covariance function through its loadings at rank 2, the permanent
// environment at rank 1) with the default search: the run ends normally at
// the dense optimum (AI-REML stops on a change in log L below 5e-4 there).
TEST(RandomRegressionRun, ReducedRankDefaultSearchEndsAtTheDenseOptimum) {
  std::unique_ptr<RunDir> d;
  RunResult r = run_fixture(d, "rr_animal", {"--setup", "--threads1"});
  std::string par = r.file("tavrin.par");
  par.replace(par.find("ANALYSIS RR"), 11, "ANALYSIS RR PC");
  par.replace(par.find("VAR animal 2"), 12, "VAR animal 2 2");
  par.replace(par.find("VAR pe 1"), 8, "VAR pe 1 1");
  d->write("tavrin.par", par);
  r = d->run(TAVRIN_EXE, {"--threads1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" \"TAVRIN\" has finished !"), std::string::npos);
  EXPECT_NE(r.out.find("AIREML"), std::string::npos);
  const dense_model m = rr_model(r.file("ped.dat"), r.file("data.dat"), 5);
  std::vector<double> theta = {2.0, 3.0, 0.5, 1.0, 1.0};
  const double m2 = dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); },
                                 theta);
  EXPECT_NEAR(-2 * best_logl(r), m2, 1e-3) << r.file("BestPoint");
  std::vector<double> got = numbers_of_text(r.file("BestPoint"));
  got.erase(got.begin(), got.begin() + 3);
  ASSERT_EQ(got.size(), theta.size()) << r.file("BestPoint");
  for (size_t i = 0; i < theta.size(); ++i) EXPECT_NEAR(got[i], theta[i], 2e-2 * (std::fabs(theta[i]) + 0.1)) << i;
}

// Two traits on a small scale (residual variances of a few hundredths), a
// constant of age for the animal (without relationships), residuals without
// covariances between the traits ("MECOVS0"): one residual matrix for all
// ages ("HOM") or one in each of two classes of age ("HET 2": age 10, ages
// 20 and 30), a starting covariance given all the same. The residual factor
// diagonals fall below 0.25 during the iterates and switch to the log scale
// while the vector holds one residual parameter per trait and class, not
// three.
struct MecovsModel {
  static constexpr int na = 80, nherd = 2;
  struct rec {
    int trait, animal, age, herd;
    double y;
  };
  bool het;
  std::vector<rec> recs;
  explicit MecovsModel(bool h) : het(h) {
    GenPedigree random(1);  // its normal deviates
    const double sd[2][2] = {{std::sqrt(3.0), std::sqrt(2.0)}, {std::sqrt(5.0), 2.0}};  // [class][trait]
    for (int a = 1; a <= na; ++a) {
      const double z = random.gauss();
      const double u[2] = {2.0 * z, 0.5 * z + 1.6 * random.gauss()};
      for (int t = 0; t < 2; ++t)
        for (int age = 10; age <= 30; age += 10) {
          if (t == 1 && (a + age / 10) % 5 == 0) continue;  // trait 2 not taken every time
          const int h = 1 + (a + age / 10) % nherd, cls = het && age > 15;
          // residual variances 0.03, 0.02 (age 10) and 0.05, 0.04 of the traits
          const double y = (t + 1) + 0.2 * h + 0.5 * u[t] + 0.1 * sd[cls][t] * random.gauss();
          recs.push_back({t + 1, a, age, h, y});
        }
    }
  }
  int classes() const { return het ? 2 : 1; }
  void write(const RunDir& d) const {
    std::ostringstream data;
    data.precision(12);
    for (const rec& r : recs) data << r.trait << ' ' << r.y << ' ' << r.animal << ' ' << r.age << ' ' << r.herd << '\n';
    d.write("data.dat", data.str());
    std::ostringstream par;
    par << "ANALYSIS MRR 2\nDATA data.dat\n";
    for (int t = 1; t <= 2; ++t)
      par << "  TR" << t << " trait\n  TR" << t << " y" << t << "\n  TR" << t << " animal " << na << "\n  TR" << t
          << " age 10\n  TR" << t << " herd " << nherd << '\n';
    par << "END\nMODEL\n  FIX herd\n  RAN animal(1,LEG,age) IDE\n  RRC age\n  TR y1 1 -9\n  TR y2 2 -9\nEND\n"
        << (het ? "VAR residual 2 HET 2 age\n  1 15 0.2 0.05 0.2\n  16 40 0.2 0.0 0.2\n"
                : "VAR residual 2 HOM age\n  0.2 0.05\n  0.2\n")
        << "VAR animal 2\n  0.5 0.1\n  0.4\nSPECIAL\n  MECOVS0\nEND\n";
    d.write("tavrin.par", par.str());
  }
  // The dense model: the residual of trait t in class c as "trait" 2 c + t
  // of a record of its own (no residual covariances).
  dense_model dense() const {
    dense_model m;
    m.q = 2 * classes();
    dense_effect ani;
    ani.t = 2;
    ani.a = Dense(na, na);
    for (int i = 0; i < na; ++i) ani.a(i + 1, i + 1) = 1;
    const int n = static_cast<int>(recs.size());
    m.x = Dense(n, 2 * nherd);
    ani.z = Dense(n, 2 * na);
    for (int i = 0; i < n; ++i) {
      const rec& r = recs[static_cast<size_t>(i)];
      m.y.push_back(r.y);
      m.subject.push_back(i + 1);
      m.trait.push_back(2 * (het && r.age > 15) + r.trait);
      m.x(i + 1, (r.trait - 1) * nherd + r.herd) = 1;
      ani.z(i + 1, 2 * (r.animal - 1) + r.trait) = std::sqrt(0.5);
    }
    m.effects = {ani};
    return m;
  }
  // The components estimated (residual variances of traits 1 and 2 in each
  // class; the animal's matrix) among those of the dense model.
  std::vector<int> slots() const {
    if (het) return {0, 4, 7, 9, 10, 11, 12};
    return {0, 2, 3, 4, 5};
  }
};

class MecovsRun : public ::testing::TestWithParam<bool> {};

TEST_P(MecovsRun, ResidualsWithoutCovariancesSwitchToLogDiagonalsAndReachTheDenseMaximum) {
  const MecovsModel mm(GetParam());
  RunDir d;
  mm.write(d);
  const RunResult r = d.run(TAVRIN_EXE, {"--threads1", "--aireml40,0.0000000001", "tavrin.par"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // the starting covariance the model does not have is set to zero
  EXPECT_NE(r.out.find(" set to zero: no residual covariances between traits (\"MECOVS0\")"), std::string::npos)
      << r.out;
  // the residual matrix (the first form line) ends on the log scale
  std::istringstream ap(r.file("AvInfoParms"));
  std::string line;
  while (std::getline(ap, line) && line.rfind("Variance", 0) != 0) {
  }
  EXPECT_EQ(line.substr(0, 10), "Variance T") << r.file("AvInfoParms");
  // "BestPoint": the residual matrix of each class (upper triangles), G
  std::istringstream bp(r.file("BestPoint"));
  std::getline(bp, line);
  std::vector<double> best;
  for (double v = 0; bp >> v;) best.push_back(v);
  const int nres = 3 * mm.classes();
  ASSERT_EQ(static_cast<int>(best.size()), nres + 3) << r.file("BestPoint");
  std::vector<double> theta;
  for (int c = 0; c < mm.classes(); ++c) {
    EXPECT_EQ(best[3 * c + 1], 0.0);
    theta.push_back(best[3 * c]);
    theta.push_back(best[3 * c + 2]);
  }
  theta.insert(theta.end(), best.begin() + nres, best.end());
  const int ns = static_cast<int>(theta.size());
  const dense_model m = mm.dense();
  const dense_reml_t dr = dense_reml_of_slots(m, mm.slots(), theta);
  ASSERT_TRUE(dr.valid);
  EXPECT_NEAR(-2 * best_logl(r), dr.m2logl, 1e-9 * std::fabs(dr.m2logl));
  const Dense h = Dense::of(ns, ns, [&](int a, int b) {
    return -dr.devl2[hpos(std::min(a, b) - 1, std::max(a, b) - 1, ns)];
  });
  const std::vector<double> step = dense_solve(h, dr.devl1);
  for (int a = 0; a < ns; ++a) EXPECT_LT(std::fabs(step[a]), 1e-4 * std::fabs(theta[a])) << "component " << a + 1;
}

INSTANTIATE_TEST_SUITE_P(Residuals, MecovsRun, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "Het" : "Hom"); });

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
  const Dense v = inverse_ai(m, th);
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
  EXPECT_NEAR(res_se, std::sqrt(v(1, 1)), 1e-5 * std::sqrt(v(1, 1)));
  // animal K11 K12 K22 with the correlation, then pe
  const auto rec = extended_records(r.file("BestExtended"));
  ASSERT_EQ(rec.size(), 4u) << r.file("BestExtended");
  for (int c = 1; c <= 4; ++c) {
    EXPECT_NEAR(rec[c - 1][2], th[c], 1e-9 * th[c]) << c;
    EXPECT_NEAR(rec[c - 1][3], std::sqrt(v(c + 1, c + 1)), 2e-4 * std::sqrt(v(c + 1, c + 1))) << c;
  }
  auto corr = [](const std::vector<double>& t) { return t[2] / std::sqrt(t[1] * t[3]); };
  EXPECT_NEAR(rec[1][4], corr(th), 1e-9);
  EXPECT_NEAR(rec[1][5], delta_se(corr, th, v), 2e-4 * delta_se(corr, th, v));
}

}  // namespace
