// Starting values far below the optimum. A batch variance started at a
// small fraction of the raw variance of 30 records in 6 batches: the first
// Newton steps on the log scale of its factor are limited, so that every
// run reaches the dense REML optimum instead of equations that cannot be
// factorised. Every variance of an animal and group model started at a
// small fraction of the raw variances: the default search starts, as
// "--aireml" does, from the starting values with their small pivots repaired
// (a pivot at its limit as one below it), and its automatic limit counts the
// iterates that take the full Newton step, not those cut short far from the
// optimum: both reach the dense optimum with the default limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_fixture.h"
#include "e2e/reml_support.h"

namespace tvn::test {
namespace {

const char* const kBatches =
    "6.636416308 1\n"
    "3.907563902 1\n"
    "3.578366549 1\n"
    "1.303052407 1\n"
    "3.954902506 1\n"
    "7.681260112 2\n"
    "9.948369973 2\n"
    "7.032857473 2\n"
    "7.572565029 2\n"
    "6.797626025 2\n"
    "6.498366059 3\n"
    "5.207561404 3\n"
    "5.179564216 3\n"
    "-2.924111367 3\n"
    "-3.118448559 3\n"
    "2.378084335 4\n"
    "5.240534825 4\n"
    "3.940511252 4\n"
    "6.037991779 4\n"
    "1.734116081 4\n"
    "6.767074714 5\n"
    "2.862494963 5\n"
    "11.66356532 5\n"
    "7.368157766 5\n"
    "9.73762253 5\n"
    "1.643458269 6\n"
    "3.106694373 6\n"
    "3.985908159 6\n"
    "6.718358442 6\n"
    "5.298847924 6\n";

dense_model batch_model() {
  dense_model m;
  std::istringstream in(kBatches);
  std::vector<int> batch;
  double y = 0;
  int b = 0;
  while (in >> y >> b) {
    m.y.push_back(y);
    batch.push_back(b);
  }
  const int n = static_cast<int>(m.y.size());
  m.x = Dense(n, 1);
  dense_effect e;
  e.a = Dense(6, 6);
  for (int i = 1; i <= 6; ++i) e.a(i, i) = 1;
  e.z = Dense(n, 6);
  for (int r = 1; r <= n; ++r) {
    m.x(r, 1) = 1;
    m.subject.push_back(r);
    m.trait.push_back(1);
    e.z(r, batch[static_cast<size_t>(r - 1)]) = 1;
  }
  m.effects = {e};
  return m;
}

TEST(SmallStart, BatchVarianceFromFarBelowReachesTheDenseOptimum) {
  const dense_model m = batch_model();
  std::vector<double> opt = {12.0, 3.0};
  const double m2 = dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); }, opt);
  ASSERT_GT(opt[1], 1.0);
  for (const char* start : {"0.02", "0.001", "0.0001"}) {
    SCOPED_TRACE(start);
    RunDir d;
    d.write("data.dat", kBatches);
    d.write("tavrin.par", std::string("ANALYSIS UNI\nDATA data.dat\n  y\n  batch 6\nEND\nMODEL\n  RAN batch IDE\n"
                                      "  TR y\nEND\nVAR residual 1\n  12.0\nVAR batch 1\n  ") + start + "\n");
    const RunResult r = d.run(TAVRIN_EXE, {"--threads1", "--aireml40,0.0000000001", "tavrin.par"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * std::fabs(m2));
    const std::vector<double> got = best_point(r);
    ASSERT_EQ(got.size(), 2u) << r.file("BestPoint");
    for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(got[k], opt[k], 1e-4 * opt[k]) << "component " << k + 1;
  }
}


// An animal model with a random group effect of 10 levels, one or two
// traits in a small unit (raw variances about 0.5): animals 13..150, two
// herds fixed within trait.
struct GroupModel {
  int q;
  GenPedigree ped{150};
  std::vector<GenRecord> recs;
  std::vector<int> group;  // per record
  explicit GroupModel(int traits) : q(traits) {
    const Dense lg = Dense::of(2, 2, [](int i, int j) { return i < j ? 0.0 : i == j ? 0.45 : 0.2; });
    const auto u = ped.values(lg);
    double gv[10][2];
    for (auto& g : gv)
      for (double& x : g) x = 0.35 * ped.gauss();
    for (int an = 13; an <= 150; ++an) {
      const int h = 1 + an % 2, g = 1 + (7 * an) % 10;
      const double z1 = ped.gauss(), z2 = ped.gauss();
      const double e[2] = {0.5 * z1, 0.15 * z1 + 0.55 * z2};
      for (int t = 1; t <= q; ++t) {
        const size_t ti = static_cast<size_t>(t - 1);
        recs.push_back({an, t, h, 0.8 * t + 0.3 * h + u[static_cast<size_t>(an - 1)][ti] + gv[g - 1][ti] + e[ti]});
        group.push_back(g);
      }
    }
  }
  // the raw variance of the records of trait t
  double raw(int t) const {
    double s = 0, s2 = 0;
    int n = 0;
    for (const auto& r : recs)
      if (r.trait == t) s += r.y, s2 += r.y * r.y, ++n;
    return (s2 - s * s / n) / (n - 1);
  }
  // the starting values: every variance f times the raw variance of its
  // trait, covariances f times a fifth of the raw standard deviations' product
  std::vector<double> start(double f) const {
    std::vector<double> m;
    for (int i = 1; i <= q; ++i)
      for (int j = i; j <= q; ++j) m.push_back(f * (i == j ? raw(i) : 0.2 * std::sqrt(raw(i) * raw(j))));
    std::vector<double> all;
    for (int k = 0; k < 3; ++k) all.insert(all.end(), m.begin(), m.end());
    return all;
  }
  void write(const RunDir& d, double f) const {
    std::ostringstream data;
    data.precision(12);
    for (size_t r = 0; r < recs.size(); ++r)
      data << recs[r].trait << ' ' << recs[r].y << ' ' << recs[r].animal << ' ' << recs[r].herd << ' ' << group[r] << '\n';
    d.write("ped.dat", ped.file());
    d.write("data.dat", data.str());
    std::ostringstream par;
    par.precision(12);
    par << "ANALYSIS " << (q == 1 ? "UNI" : "MUV 2") << "\nPEDS ped.dat\nDATA data.dat\n";
    for (int t = 1; t <= q; ++t) {
      const std::string tr = q == 1 ? "  " : "  TR" + std::to_string(t) + " ";
      par << tr << "trait\n" << tr << "y" << t << '\n' << tr << "animal\n" << tr << "herd 2\n" << tr << "group 10\n";
    }
    par << "END\nMODEL\n  FIX herd\n  RAN animal NRM\n  RAN group IDE\n";
    for (int t = 1; t <= q; ++t) par << "  TR y" << t << (q == 1 ? "" : " " + std::to_string(t) + " -9") << '\n';
    par << "END\n";
    const std::vector<double> s = start(f);
    const char* names[3] = {"residual", "animal", "group"};
    for (int k = 0; k < 3; ++k) {
      const double* m = s.data() + k * q * (q + 1) / 2;
      par << "VAR " << names[k] << ' ' << q << "\n  " << m[0];
      if (q == 2) par << ' ' << m[1] << "\n  " << m[2];
      par << '\n';
    }
    d.write("tavrin.par", par.str());
  }
  dense_model dense() const {
    dense_model m = dense_of(ped, recs, q, 2);
    dense_effect g;
    g.t = q;
    g.a = Dense::of(10, 10, [](int i, int j) { return i == j ? 1.0 : 0.0; });
    g.z = Dense(static_cast<int>(recs.size()), 10 * q);
    for (size_t r = 0; r < recs.size(); ++r) g.z(static_cast<int>(r) + 1, (group[r] - 1) * q + recs[r].trait) = 1;
    m.effects.push_back(g);
    return m;
  }
};

struct SmallStartCase {
  const char* label;
  int q;
  double f;    // the starting values' fraction of the raw variances
  int status;  // of the runs with the default limits (10 or 12 full Newton steps)
};

void PrintTo(const SmallStartCase& c, std::ostream* os) { *os << c.label; }

class SmallStartSearch : public ::testing::TestWithParam<SmallStartCase> {};

// The dense optimum of the model of q traits and its -2 log L, once.
const std::vector<double>& dense_opt(const GroupModel& g, double& m2) {
  static std::vector<double> opt[2];
  static double m2s[2];
  const size_t i = static_cast<size_t>(g.q - 1);
  if (opt[i].empty()) opt[i] = dense_optimum(g.dense(), full_rank(g.dense().ncomp()), g.start(1.0 / 3), m2s[i]);
  m2 = m2s[i];
  return opt[i];
}

// Few parameters: the default search is AI-REML without EM iterates, from
// the vector of the repaired starting values as "--aireml" has it: with the
// default limits both end alike. With the tight criterion AI-REML, and EM
// iterates before it ("--emai"), reach the dense optimum, with the sampling
// errors of the dense AI matrix.
TEST_P(SmallStartSearch, TheDefaultSearchIsAiremlAndTheTightSearchesReachTheDenseOptimum) {
  const SmallStartCase& c = GetParam();
  const GroupModel g(c.q);
  double m2 = 0;
  const std::vector<double>& opt = dense_opt(g, m2);
  const size_t nc = opt.size();
  std::vector<std::unique_ptr<RunDir>> dirs;  // the runs' files are read after the runs
  const auto run = [&](const char* search) {
    const RunDir& d = *dirs.emplace_back(std::make_unique<RunDir>());
    g.write(d, c.f);
    d.write("tavrin.par", file_text(d.path() / "tavrin.par") + "SPECIAL\n  EXTRA_BEST\nEND\n");
    std::vector<std::string> args = {"--threads1"};
    if (*search) args.push_back(search);
    args.push_back("tavrin.par");
    return d.run(TAVRIN_EXE, args);
  };
  // log L at the start: the first line of "Iterates"
  const auto first_logl = [](const RunResult& r) {
    std::istringstream in(r.file("Iterates"));
    std::string w;
    double v = 0;
    in >> w >> w >> v;
    return v;
  };
  const RunResult def = run(""), ai = run("--aireml");
  EXPECT_NE(def.out.find("switching to AI-REML w/out preliminary EM steps"), std::string::npos);
  // the pivots at (f = 0.001) or below their limit, 0.001 times the raw variance, are repaired
  EXPECT_EQ(def.out.find("= 0.01 times the \"raw\" variance of its trait") != std::string::npos, c.f <= 0.001)
      << def.out;
  EXPECT_EQ(def.status, c.status) << def.out;
  EXPECT_EQ(ai.status, c.status) << ai.out;
  EXPECT_EQ(first_logl(def), first_logl(ai));
  EXPECT_EQ(def.file("BestPoint"), ai.file("BestPoint"));
  if (c.status == 0) {
    EXPECT_NEAR(-2 * best_logl(def), m2, 1e-3);
  }

  for (const char* search : {"--aireml100,1e-12", "--emai3,100,1e-12"}) {
    SCOPED_TRACE(search);
    const RunResult r = run(search);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("not converged"), std::string::npos) << r.out;
    EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * std::fabs(m2)) << r.out;
    const std::vector<double> got = best_point(r);
    ASSERT_EQ(got.size(), nc) << r.file("BestPoint");
    // the search stops once the gradient's norm is below 1e-4
    for (size_t k = 0; k < nc; ++k)
      EXPECT_NEAR(got[k], opt[k], 1e-5 * std::max(std::fabs(opt[k]), g.raw(1))) << "component " << k + 1;
    // the components and their errors, R0 and G by G, before the phenotypic ones
    const Dense v = inverse_ai(g.dense(), opt);
    const auto rec = extended_records(r.file("BestExtended"));
    ASSERT_GE(rec.size(), nc) << r.file("BestExtended");
    for (size_t k = 0; k < nc; ++k) {
      EXPECT_NEAR(rec[k][2], opt[k], 1e-5 * std::max(std::fabs(opt[k]), g.raw(1))) << "component " << k + 1;
      const double se = std::sqrt(v(static_cast<int>(k) + 1, static_cast<int>(k) + 1));
      EXPECT_NEAR(rec[k][3], se, 1e-4 * se) << "component " << k + 1;
    }
    const std::string sum = r.file("SumEstimates.out");
    EXPECT_EQ(sum.find("n/a"), std::string::npos) << sum;
    EXPECT_EQ(sum.find("at bound"), std::string::npos) << sum;
  }
}

INSTANTIATE_TEST_SUITE_P(AnimalAndGroup, SmallStartSearch,
                         ::testing::Values(SmallStartCase{"Uni02", 1, 0.02, 0}, SmallStartCase{"Uni002", 1, 0.002, 0},
                                           SmallStartCase{"Uni001", 1, 0.001, 0}, SmallStartCase{"Uni0001", 1, 0.0001, 0},
                                           SmallStartCase{"Bi02", 2, 0.02, 0}, SmallStartCase{"Bi002", 2, 0.002, 0},
                                           SmallStartCase{"Bi001", 2, 0.001, 0}, SmallStartCase{"Bi0001", 2, 0.0001, 0}),
                         [](const auto& i) { return std::string(i.param.label); });

}  // namespace
}  // namespace tvn::test
