// A social-interaction model with repeated records: the animals of a pen
// are recorded twice each, and every record carries the social (indirect
// genetic) effects of the other animals of its pen, each once, diluted by
// the number of those mates. -2 log L equals the dense REML of that model.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_fixture.h"
#include "e2e/reml_support.h"

namespace tvn::test {
namespace {

constexpr int kAnimals = 96, kPen = 4, kHerds = 2;

struct Pens {
  GenPedigree ped{kAnimals};
  struct Rec {
    int animal, pen, age, herd;
    double y;
  };
  std::vector<Rec> recs;
  Pens() {
    const auto u = ped.values(cholesky(Dense::from_upper(2, {2.0, -0.3, 0.8})));  // direct, social
    for (int a = 1; a <= kAnimals; ++a) {
      const int pen = 1 + (a - 1) / kPen;
      for (int age = 1; age <= 2; ++age) {
        double y = 10 + (a % kHerds) + u[a - 1][0] + 2.0 * ped.gauss();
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
