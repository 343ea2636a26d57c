// A sex-linked effect ("RAN xani SEX") beside the animal effect: AI-REML with
// a tight criterion ends at the dense REML optimum, whose sex-linked
// relationships come from the alleles each parent passes on (a female takes
// her sire's X, a male none), and the default search within its criterion of
// it; the records in another order give the same point.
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

constexpr int kAnimals = 320, kFirstRecorded = 21, kHerds = 4;

// Odd animals are males (the sires), even ones females.
bool female(int a) { return a % 2 == 0; }

struct SexLinked {
  GenPedigree ped{kAnimals};
  std::vector<GenRecord> recs;
  SexLinked() {
    const auto u = ped.values(cholesky(Dense::from_upper(1, {2.0})));
    std::vector<bool> fem(kAnimals);
    for (int a = 1; a <= kAnimals; ++a) fem[static_cast<size_t>(a - 1)] = female(a);
    // sex-linked values from the factor of their relationship matrix
    const Dense lx = cholesky(dense_xnrm(ped.sire, ped.dam, fem));
    std::vector<double> z(kAnimals), x(kAnimals, 0.0);
    for (double& v : z) v = ped.gauss();
    for (int a = 1; a <= kAnimals; ++a)
      for (int b = 1; b <= a; ++b) x[static_cast<size_t>(a - 1)] += 1.4 * lx(a, b) * z[static_cast<size_t>(b - 1)];
    for (int a = kFirstRecorded; a <= kAnimals; ++a) {
      const int herd = 1 + a % kHerds;
      recs.push_back({a, 1, herd, 10.0 + herd + u[a - 1][0] + x[static_cast<size_t>(a - 1)] + 1.7 * ped.gauss()});
    }
  }
  std::string data(bool shuffled) const {
    std::vector<GenRecord> r = recs;
    if (shuffled)
      for (size_t i = 0; i + 1 < r.size(); i += 2) std::swap(r[i], r[r.size() - 1 - i / 2]);
    std::ostringstream s;
    s.precision(12);
    for (const GenRecord& g : r) s << g.y << ' ' << g.animal << ' ' << g.animal << ' ' << g.herd << '\n';
    return s.str();
  }
  // the pedigree with the sex codes of "+SEX"
  std::string pedigree() const {
    std::ostringstream p;
    for (int a = 1; a <= kAnimals; ++a)
      p << a << ' ' << ped.sire[static_cast<size_t>(a - 1)] << ' ' << ped.dam[static_cast<size_t>(a - 1)] << ' '
        << (female(a) ? 2 : 1) << '\n';
    return p.str();
  }
  static std::string par() {
    return "ANALYSIS UNI\nPEDS ped.dat +SEX\nDATA data.dat\n  y\n  animal\n  xani\n  herd " + std::to_string(kHerds) +
           "\nEND\nMODEL\n  FIX herd\n  RAN animal NRM\n  RAN xani SEX\n  TR y\nEND\n"
           "VAR residual 1\n  3.0\nVAR animal 1\n  2.0\nVAR xani 1\n  1.5\n";
  }
  dense_model dense() const {
    dense_model m = dense_of(ped, recs, 1, kHerds);
    dense_effect x = m.effects[0];
    std::vector<bool> fem(kAnimals);
    for (int a = 1; a <= kAnimals; ++a) fem[static_cast<size_t>(a - 1)] = female(a);
    x.a = dense_xnrm(ped.sire, ped.dam, fem);
    m.effects.push_back(x);
    return m;
  }
};

TEST(SexLinkedRun, AnimalAndSexLinkedEffectsEndAtTheDenseOptimum) {
  const SexLinked data;
  const dense_model m = data.dense();
  double m2 = 0;
  const std::vector<double> theta = dense_optimum(m, full_rank(3), {3.0, 2.0, 1.5}, m2);
  const struct {
    const char* search;
    bool shuffled;
  } cases[] = {{"--aireml100,1e-12", false}, {"--aireml100,1e-12", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (*c.search ? c.search : "default search")
                                    << (c.shuffled ? ", records shuffled" : ""));
    std::unique_ptr<RunDir> d;
    const RunResult r = run_search(d, data.pedigree(), data.data(c.shuffled), SexLinked::par(), c.search);
    if (*c.search) expect_dense_optimum(r, m, theta, m2, {"Z 1 1", "A 1 1", "B 1 1"});
    else expect_default_convergence(r, m2);
  }
}

}  // namespace
}  // namespace tvn::test
