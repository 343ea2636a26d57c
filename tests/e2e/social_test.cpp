// A social-interaction model with repeated records: the animals of a pen
// are recorded twice each, and every record carries the social (indirect
// genetic) effects of the other animals of its pen, each once, diluted by
// the number of those mates. -2 log L equals the dense REML of that model.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_fixture.h"
#include "e2e/reml_support.h"

namespace tvn::test {
namespace {

constexpr int kAnimals = 192, kPen = 4, kHerds = 2;

struct Pens {
  GenPedigree ped{kAnimals};
  struct Rec {
    int animal, pen, age, herd;
    double y;
  };
  std::vector<Rec> recs;
  // the genetic covariance matrix of the direct and social values (upper
  // triangle) and the residual standard deviation
  explicit Pens(const std::vector<double>& g = {2.0, -0.3, 0.8}, double sd = 2.0) {
    const auto u = ped.values(cholesky(Dense::from_upper(2, g)));  // direct, social
    for (int a = 1; a <= kAnimals; ++a) {
      const int pen = 1 + (a - 1) / kPen;
      for (int age = 1; age <= 2; ++age) {
        double y = 10 + (a % kHerds) + u[a - 1][0] + sd * ped.gauss();
        const int first = (pen - 1) * kPen + 1;
        for (int m = first; m < first + kPen; ++m)
          if (m != a) y += u[m - 1][1] / (kPen - 1);
        recs.push_back({a, pen, age, 1 + a % kHerds, y});
      }
    }
  }
  std::string data() const {
    std::ostringstream s;
    s.precision(12);
    for (const Rec& r : recs) s << r.y << ' ' << r.animal << ' ' << r.animal << ' ' << r.age << ' ' << r.pen << ' ' << r.herd << '\n';
    return s.str();
  }
  static std::string par() {
    return "ANALYSIS RR\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  social\n  age 2\n  pen " +
           std::to_string(kAnimals / kPen) + "\n  herd " + std::to_string(kHerds) +
           "\nEND\nMODEL\n  FIX herd\n  EXT pen\n  RRC age\n  RAN animal(1,LEG,age) NRM\n"
           "  RAN social(1,LEG,age) NRM\n  TR y\nEND\nVAR residual 1 HOM age\n  4.0\nVAR animal 1\n  3.0\n"
           "VAR social 1\n  1.0\nSPECIAL\n  SOCIAL social pen " + std::to_string(kPen) + " 1\nEND\n";
  }
  // The constant Legendre function sqrt(1/2) on both effects; the social
  // values of the other animals of the pen, each once, times 1/(kPen - 1).
  dense_model dense() const {
    dense_model m;
    const int n = static_cast<int>(recs.size());
    m.x = Dense(n, kHerds);
    dense_effect dir, soc;
    dir.a = soc.a = dense_nrm(ped.sire, ped.dam);
    dir.z = Dense(n, kAnimals);
    soc.z = Dense(n, kAnimals);
    const double phi = std::sqrt(0.5);
    for (int i = 0; i < n; ++i) {
      const Rec& r = recs[static_cast<size_t>(i)];
      m.y.push_back(r.y);
      m.trait.push_back(1);
      m.subject.push_back(i + 1);
      m.x(i + 1, r.herd) = 1;
      dir.z(i + 1, r.animal) = phi;
      const int first = (r.pen - 1) * kPen + 1;
      for (int a = first; a < first + kPen; ++a)
        if (a != r.animal) soc.z(i + 1, a) = phi / (kPen - 1);
    }
    m.effects = {dir, soc};
    return m;
  }
};

// The direct and the social effects correlated, in one matrix ("VAR
// animal+social 2"), or in two: a model of two random effects, however many
// matrices hold them, takes repeated records without a permanent
// environment. AI-REML ends at the dense REML optimum of the model (the
// working variables of the AI matrix take the mates' values diluted, as the
// records do), the default search within its criterion of it.
TEST(SocialRun, DirectAndSocialEffectsEndAtTheDenseOptimum) {
  const Pens p({2.0, 0.6, 3.0}, 1.0);
  const dense_model two = p.dense();
  // one effect of two values a level: direct (own animal), social (mates)
  dense_model joint = two;
  joint.effects.assign(1, dense_effect{});
  dense_effect& e = joint.effects[0];
  e.t = 2;
  e.a = two.effects[0].a;
  e.z = Dense(two.effects[0].z.rows(), 2 * kAnimals);
  for (int i = 1; i <= e.z.rows(); ++i)
    for (int a = 1; a <= kAnimals; ++a) {
      e.z(i, 2 * a - 1) = two.effects[0].z(i, a);
      e.z(i, 2 * a) = two.effects[1].z(i, a);
    }
  const struct {
    const char* name;
    const dense_model& m;
    std::vector<double> start;
    std::vector<std::string> labels;
  } cases[] = {{"one matrix", joint, {4.0, 3.0, 0.0, 1.0}, {"Z 1 1 1", "A 1 1", "A 1 2", "A 2 2"}},
               {"two matrices", two, {4.0, 3.0, 1.0}, {"Z 1 1 1", "A 1 1", "B 1 1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string par = Pens::par();
    if (c.start.size() == 4) {
      const std::string from = "VAR animal 1\n  3.0\nVAR social 1\n  1.0\n";
      ASSERT_NE(par.find(from), std::string::npos);
      par.replace(par.find(from), from.size(), "VAR animal+social 2\n  3.0 0.0\n  1.0\n");
    }
    std::vector<double> theta = c.start;
    const double m2 = dense_newton([&](const std::vector<double>& t) { return dense_reml(c.m, unflat(c.m, t)); }, theta);
    for (const std::string search : {"--aireml100,1e-12", ""}) {
      SCOPED_TRACE(search.empty() ? "default search" : search);
      std::unique_ptr<RunDir> d;
      const RunResult r = run_search(d, p.ped.file(), p.data(), par, search);
      EXPECT_EQ(r.out.find("only one random effect"), std::string::npos) << r.out;
      if (search.empty()) expect_default_convergence(r, m2);
      else expect_dense_optimum(r, c.m, theta, m2, c.labels);
    }
  }
}

TEST(SocialRun, RepeatedRecordsCountEachMateOnce) {
  const Pens p;
  RunDir d;
  d.write("ped.dat", p.ped.file());
  d.write("data.dat", p.data());
  d.write("tavrin.par", Pens::par());
  const RunResult r = d.run(TAVRIN_EXE, {"--threads1", "--like1", "tavrin.par"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const dense_model m = p.dense();
  const dense_reml_t want = dense_reml(m, {{4.0}, {3.0}, {1.0}});
  ASSERT_TRUE(want.valid);
  std::istringstream in(r.file("LogLikeOnly"));
  double logl = 0;
  ASSERT_TRUE(in >> logl) << r.out;
  EXPECT_NEAR(-2 * logl, want.m2logl, 1e-9 * std::fabs(want.m2logl));
}

}  // namespace
}  // namespace tvn::test
