// Variances whose likelihood is highest at zero. The parameterisation
// holds a factor diagonal above a floor of the raw variance of its trait, so
// the search ends at that floor; the run then maximises the model with the
// variance at 0 and reports it when its log L is the higher. Every run ends
// at the dense REML optimum of the model with that variance 0: the batch
// means of trait 1 vary less than their records do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_support.h"
#include "support/xorshift.h"

namespace tvn::test {
namespace {

constexpr int kBatches = 6, kPerBatch = 5, kBlocks = 5;

struct BoundCase {
  const char* name;
  int traits;  // 2: a diagonal batch matrix, trait 2's variance positive
  bool block;  // a crossed random block effect beside the batches
};

// Records b = 1..kBatches, i = 1..kPerBatch: trait 1 with its batch means
// drawn towards the overall mean, trait 2 (correlated residual) with a batch
// effect of its own; blocks (i) shift both traits.
struct Batches {
  struct Line {
    int batch, block;
    double y[2];
  };
  std::vector<Line> lines;
  explicit Batches(bool block) {
    xorshift g(0x9E3779B97F4A7C15ULL);
    std::vector<double> w(kBlocks + 1), v(kBatches + 1);
    for (double& x : w) x = block ? 2.0 * g.gauss() : 0.0;
    for (double& x : v) x = 1.5 * g.gauss();
    for (int b = 1; b <= kBatches; ++b) {
      std::vector<double> e(kPerBatch);
      double mean = 0;
      for (double& x : e) mean += (x = g.gauss()) / kPerBatch;
      for (int i = 1; i <= kPerBatch; ++i) {
        const double e1 = 3.5 * (e[i - 1] - 0.8 * mean);
        lines.push_back({b, i, {5.0 + e1 + w[i], 10.0 + 0.5 * e1 + g.gauss() + v[b] + w[i]}});
      }
    }
  }
  std::string data(int traits) const {
    std::ostringstream s;
    s.precision(12);
    int id = 0;
    for (const Line& l : lines) {
      for (int t = 0; t < traits; ++t) s << l.y[t] << ' ';
      s << l.batch << ' ' << l.block << ' ' << ++id << '\n';
    }
    return s.str();
  }
  std::string par(const BoundCase& c) const {
    std::ostringstream s;
    const bool two = c.traits == 2;
    s << (two ? "ANALYSIS MUV 2\n" : "ANALYSIS UNI\n") << "DATA data.dat\n"
      << (two ? "  y1\n  y2\n" : "  y\n") << "  batch " << kBatches << "\n  block " << kBlocks << "\n  id\nEND\n"
      << "MODEL" << (two ? " EQ" : "") << "\n  RAN batch IDE\n" << (c.block ? "  RAN block IDE\n" : "") << "  SUBJ id\n"
      << (two ? "  TR y1 1 -9\n  TR y2 2 -9\n" : "  TR y\n") << "END\n"
      << (two ? "VAR residual 2\n  12.0 2.0\n  6.0\n" : "VAR residual 1\n  12.0\n")
      << (two ? "VAR batch 2 DIA\n  0.5 2.0\n" : "VAR batch 1\n  0.5\n") << (c.block ? "VAR block 1\n  2.0\n" : "");
    return s.str();
  }
  // The mean of each trait fixed, the batches (values per trait) and the
  // blocks (one value for all traits) random; nested: the model without
  // trait 1's batch effect.
  dense_model dense(const BoundCase& c, bool nested) const {
    dense_model m;
    m.q = c.traits;
    const int n = static_cast<int>(lines.size()) * c.traits;
    m.x = Dense(n, c.traits);
    dense_effect batch, block;
    // the traits whose batch effect is fitted: from first on
    const int first = nested ? 2 : 1;
    batch.t = c.traits - first + 1;
    batch.a = Dense::of(kBatches, kBatches, [](int i, int j) { return i == j ? 1.0 : 0.0; });
    block.a = Dense::of(kBlocks, kBlocks, [](int i, int j) { return i == j ? 1.0 : 0.0; });
    batch.z = Dense(n, kBatches * std::max(batch.t, 1));
    block.z = Dense(n, kBlocks);
    int r = 0, subject = 0;
    for (const Line& l : lines) {
      ++subject;
      for (int t = 1; t <= c.traits; ++t) {
        ++r;
        m.y.push_back(l.y[t - 1]);
        m.trait.push_back(t);
        m.subject.push_back(subject);
        m.x(r, t) = 1;
        if (t >= first) batch.z(r, (l.batch - 1) * batch.t + t - first + 1) = 1;
        block.z(r, l.block) = 1;
      }
    }
    if (batch.t > 0) m.effects.push_back(batch);
    if (c.block) m.effects.push_back(block);
    return m;
  }
};

class BoundRun : public ::testing::TestWithParam<BoundCase> {};

// The components of the dense model from those of the model with trait 1's
// batch variance 0: the residual matrix, the batch matrix (its off-diagonal
// and trait 1's variance 0), the block variance.
std::vector<double> with_zero(const BoundCase& c, const std::vector<double>& free) {
  std::vector<double> full;
  size_t f = 0;
  const int nr = c.traits * (c.traits + 1) / 2;
  for (int i = 0; i < nr; ++i) full.push_back(free[f++]);
  full.push_back(0.0);
  if (c.traits == 2) {
    full.push_back(0.0);
    full.push_back(free[f++]);
  }
  if (c.block) full.push_back(free[f++]);
  return full;
}

TEST_P(BoundRun, VarianceAtZeroEndsAtTheDenseOptimumOfTheModelWithoutIt) {
  const BoundCase& c = GetParam();
  const Batches b(c.block);
  const dense_model m = b.dense(c, false), without = b.dense(c, true);
  std::vector<double> opt = c.traits == 2 ? std::vector<double>{12.0, 2.0, 6.0, 2.0} : std::vector<double>{12.0};
  if (c.block) opt.push_back(2.0);
  const double m2 =
      dense_newton([&](const std::vector<double>& t) { return dense_reml(without, unflat(without, t)); }, opt);
  // the maximum of the full model is at the bound: log L falls as trait
  // 1's batch variance rises from 0
  const std::vector<double> at = with_zero(c, opt);
  const dense_reml_t full = dense_reml(m, unflat(m, at));
  ASSERT_TRUE(full.valid);
  const size_t zero = static_cast<size_t>(c.traits * (c.traits + 1) / 2);
  ASSERT_LT(full.devl1[zero], -0.1);

  RunDir d;
  d.write("data.dat", b.data(c.traits));
  d.write("tavrin.par", b.par(c));
  const RunResult r = d.run(TAVRIN_EXE, {"--threads1", "--aireml40,0.0000000001", "tavrin.par"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("they are estimated at their bound 0"), std::string::npos) << r.out;
  // the held equations lie apart: after the first full factor the rest is factorised alone
  EXPECT_NE(r.out.find("the others, factorised alone from now on"), std::string::npos) << r.out;
  // the reported maximum is that of the model with the variance 0, not of the floor
  EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * std::fabs(m2));
  // "BestPoint" holds the diagonal of a diagonal matrix only
  std::vector<double> want = at;
  if (c.traits == 2) want.erase(want.begin() + static_cast<long>(zero) + 1);
  const std::vector<double> got = best_point(r);
  ASSERT_EQ(got.size(), want.size()) << r.file("BestPoint");
  EXPECT_EQ(got[zero], 0.0);
  for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-6 * std::fabs(want[0])) << "component " << k + 1;
  const std::string sum = r.file("SumEstimates.out");
  EXPECT_NE(sum.find("COVS A 1 1        0.00000                n/a   vrat     0.000     n/a  at bound"), std::string::npos)
      << sum;

  // the best point serves the later runs: a continuation ends at the same
  // maximum, the best-point summary shows the variance 0
  if (c.traits == 1 && !c.block) {
    const RunResult again = d.run(TAVRIN_EXE, {"--threads1", "-c", "--aireml40,0.0000000001", "tavrin.par"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NEAR(-2 * best_logl(again), m2, 1e-9 * std::fabs(m2));
    EXPECT_EQ(best_point(again)[zero], 0.0);
    const RunResult best = d.run(TAVRIN_EXE, {"--threads1", "--best", "tavrin.par"});
    ASSERT_EQ(best.status, 0) << best.out << best.err;
    EXPECT_NE(best.file("BestSoFar.out").find(" Covariance matrix\n   1     0.0000    \n"), std::string::npos)
        << best.file("BestSoFar.out");
  }
}

INSTANTIATE_TEST_SUITE_P(Models, BoundRun,
                         ::testing::Values(BoundCase{"OneVariance", 1, false}, BoundCase{"BesideAnotherEffect", 1, true},
                                           BoundCase{"OneTraitOfADiagonalMatrix", 2, false}),
                         [](const auto& i) { return std::string(i.param.name); });

// An animal model on a pedigree whose records carry no genetic variance
// (each sire's progeny deviate from their family mean less than at random),
// with a litter effect beside it: the animal variance ends at 0, where the
// animals' equations lie apart and the herds and litters are factorised
// alone. The run ends at the dense optimum of the model without the
// animals, the same bytes on one, three and eight threads.
TEST(BoundPedigree, AnimalVarianceAtZeroFactorisesTheRestAloneAtTheDenseOptimum) {
  constexpr int kAnimals = 400, kFounders = 40, kSires = 10, kHerds = 4, kLitters = 30;
  xorshift g(0x51ED270B4F1A3C5DULL);
  std::ostringstream ped, data;
  std::vector<int> sire(kAnimals + 1, 0);
  for (int a = 1; a <= kAnimals; ++a) {
    int s = 0, d = 0;
    if (a > kFounders) {
      s = 1 + static_cast<int>(g.uni() * kSires);
      d = kSires + 1 + static_cast<int>(g.uni() * (a - 1 - kSires));
    }
    sire[a] = s;
    ped << a << ' ' << s << ' ' << d << '\n';
  }
  std::vector<double> e(kAnimals + 1), mean(kSires + 1, 0.0);
  std::vector<int> count(kSires + 1, 0);
  for (int a = kFounders + 1; a <= kAnimals; ++a) {
    e[a] = g.gauss();
    mean[sire[a]] += e[a];
    ++count[sire[a]];
  }
  std::vector<double> herd(kHerds + 1), litter(kLitters + 1);
  for (double& x : herd) x = 3.0 * g.gauss();
  for (double& x : litter) x = 1.2 * g.gauss();
  dense_model m;
  dense_effect lit;
  lit.a = Dense::identity(kLitters);
  const int nrec = kAnimals - kFounders;
  m.x = Dense(nrec, kHerds);
  lit.z = Dense(nrec, kLitters);
  data.precision(12);
  for (int a = kFounders + 1, r = 1; a <= kAnimals; ++a, ++r) {
    const int h = 1 + a % kHerds, l = 1 + (a * 7) % kLitters;
    const double y = 20 + herd[h] + litter[l] + 3.5 * (e[a] - 0.8 * mean[sire[a]] / count[sire[a]]);
    data << y << ' ' << a << ' ' << h << ' ' << l << '\n';
    m.y.push_back(y);
    m.trait.push_back(1);
    m.subject.push_back(a);
    m.x(r, h) = 1;
    lit.z(r, l) = 1;
  }
  m.effects.push_back(lit);
  std::vector<double> opt{12.0, 1.0};
  const double m2 = dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); }, opt);

  RunDir d;
  d.write("ped.dat", ped.str());
  d.write("data.dat", data.str());
  d.write("tavrin.par", "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  herd " + std::to_string(kHerds) +
                            "\n  litter " + std::to_string(kLitters) +
                            "\nEND\nMODEL\n  FIX herd\n  RAN animal NRM\n  RAN litter IDE\n  TR y\nEND\n"
                            "VAR residual 1\n  10.0\nVAR animal 1\n  2.0\nVAR litter 1\n  1.0\n");
  std::vector<std::string> bytes;
  for (const char* threads : {"--threads1", "--threads3", "--threads8"}) {
    SCOPED_TRACE(threads);
    const RunResult r = d.run(TAVRIN_EXE, {threads, "--aireml40,0.0000000001", "tavrin.par"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("they are estimated at their bound 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the others, factorised alone from now on     =           35"), std::string::npos) << r.out;
    EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * std::fabs(m2));
    const std::vector<double> got = best_point(r);
    ASSERT_EQ(got.size(), 3u) << r.file("BestPoint");
    EXPECT_NEAR(got[0], opt[0], 1e-6 * opt[0]);
    EXPECT_EQ(got[1], 0.0);
    EXPECT_NEAR(got[2], opt[1], 1e-6 * opt[0]);
    bytes.push_back(r.file("BestPoint"));
  }
  for (const std::string& b : bytes) EXPECT_EQ(b, bytes[0]);
}

}  // namespace
}  // namespace tvn::test
