// A repeatability model with a subject of more records than the combinations
// of records hold (399): its residual inverse, formed for the subject alone,
// is held by its diagonal. At the estimates the dense REML gives the same
// likelihood and a gradient of zero.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_fixture.h"
#include "e2e/reml_support.h"

namespace {

using namespace tvn::test;

TEST(LargeSubject, RepeatabilityModelEstimatesAreADenseRemlMaximum) {
  GenPedigree ped(40);
  const auto u = ped.values({{1.4}});
  // animals 13..40 with two or three records, animal 20 with 420: herd
  // fixed, animal and permanent environment random
  struct Rec {
    int animal, herd;
    double y;
  };
  std::vector<Rec> recs;
  std::vector<double> pe(41, 0.0);
  for (int a = 13; a <= 40; ++a) {
    pe[static_cast<size_t>(a)] = ped.gauss();
    const int n = a == 20 ? 420 : 2 + a % 2;
    for (int r = 0; r < n; ++r) {
      const int herd = 1 + (a + r) % 2;
      const double y = 10.0 + herd + u[static_cast<size_t>(a - 1)][0] + pe[static_cast<size_t>(a)] + 1.7 * ped.gauss();
      recs.push_back({a, herd, std::round(y * 1e4) / 1e4});  // as the data file holds it
    }
  }
  RunDir d;
  d.write("ped.dat", ped.file());
  std::ostringstream data;
  data.precision(10);
  for (const Rec& r : recs) data << r.y << ' ' << r.animal << ' ' << r.animal << ' ' << r.herd << '\n';
  d.write("data.dat", data.str());
  d.write("tavrin.par",
          "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  pe 40\n  herd 2\nEND\n"
          "MODEL\n  FIX herd\n  RAN animal NRM\n  RAN pe IDE\n  TR y\nEND\n"
          "VAR residual 1\n  3.0\nVAR animal 1\n  2.0\nVAR pe 1\n  1.0\n");
  // AI-REML until log L changes by less than 1e-8
  const RunResult r = d.run(TAVRIN_EXE, {"--aireml30,0.00000001", "tavrin.par"});
  ASSERT_EQ(r.status, 0) << r.out;

  // the dense model: every record its own residual, pe on the animals with records
  dense_model m;
  const int n = static_cast<int>(recs.size());
  m.x = Dense(n, 2);
  dense_effect ani, perm;
  ani.a = dense_nrm(ped.sire, ped.dam);
  ani.z = Dense(n, 40);
  perm.a = Dense(28, 28);
  for (int l = 0; l < 28; ++l) perm.a(l + 1, l + 1) = 1;
  perm.z = Dense(n, 28);
  for (int i = 0; i < n; ++i) {
    const Rec& c = recs[static_cast<size_t>(i)];
    m.y.push_back(c.y);
    m.subject.push_back(i + 1);
    m.trait.push_back(1);
    m.x(i + 1, c.herd) = 1;
    ani.z(i + 1, c.animal) = 1;
    perm.z(i + 1, c.animal - 13 + 1) = 1;
  }
  m.effects = {ani, perm};
  // at the best point found: the dense -2 log L, and a gradient of zero
  const std::vector<double> best = best_point(r);
  ASSERT_EQ(best.size(), 3u);
  const dense_reml_t at = dense_reml(m, unflat(m, best));
  ASSERT_TRUE(at.valid);
  EXPECT_NEAR(-2 * best_logl(r), at.m2logl, 1e-6);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(at.devl1[static_cast<size_t>(c)], 0.0, 1e-3) << "component " << c + 1;
  expect_same_estimates(sum_estimates(r.file("SumEstimates.out")), best);
}

}  // namespace
