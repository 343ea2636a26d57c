// A repeatability model with a subject of more records than the combinations
// of records hold (399): its residual inverse, formed for the subject alone,
// is held by its diagonal, for one trait and for two with a diagonal residual
// matrix, and by its blocks for two with correlated residuals and aligned
// repeats. At the estimates the dense REML gives the same likelihood and a
// gradient of zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_fixture.h"
#include "e2e/reml_support.h"

namespace {

using namespace tvn::test;

// The run of the data and parameter file on the pedigree: AI-REML until log
// L changes by less than 1e-8.
RunResult estimate(const RunDir& d, const GenPedigree& ped, const std::string& data, const std::string& par) {
  d.write("ped.dat", ped.file());
  d.write("data.dat", data);
  d.write("tavrin.par", par);
  return d.run(TAVRIN_EXE, {"--aireml30,0.00000001", "tavrin.par"});
}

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
  std::ostringstream data;
  data.precision(10);
  for (const Rec& r : recs) data << r.y << ' ' << r.animal << ' ' << r.animal << ' ' << r.herd << '\n';
  const RunResult r = estimate(d, ped, data.str(),
                               "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  pe 40\n  herd 2\nEND\n"
                               "MODEL\n  FIX herd\n  RAN animal NRM\n  RAN pe IDE\n  TR y\nEND\n"
                               "VAR residual 1\n  3.0\nVAR animal 1\n  2.0\nVAR pe 1\n  1.0\n");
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

// Two traits on every line ("MODEL EQ") and aligned repeats: animal 20 with
// 210 lines (420 records) has its residual inverse formed for itself, held
// by its diagonal with a diagonal residual matrix and by its blocks (one per
// line) with correlated residuals. The dense model gives each line the
// residual matrix of the two traits (its covariance held at 0 where the
// residual matrix is diagonal): at the best point it has the same likelihood
// and average-information matrix, and the gradient of the residual
// components vanishes (the genetic matrix of so few animals may end on the
// boundary, where the gradient does not vanish).
struct AlignedCase {
  const char* name;
  bool diagonal;  // the residual matrix
};

class TwoTraitsAligned : public ::testing::TestWithParam<AlignedCase> {};

TEST_P(TwoTraitsAligned, LargeSubjectIsTheDenseReml) {
  const bool diagonal = GetParam().diagonal;
  GenPedigree ped(40);
  const auto u = ped.values(Dense{{1.2, 0.0}, {0.3, 1.0}});
  struct Line {
    int animal, herd;
    double y[2];
  };
  std::vector<Line> lines;
  for (int a = 13; a <= 40; ++a) {
    const double pe[2] = {ped.gauss(), ped.gauss()};
    const int n = a == 20 ? 210 : 2 + a % 2;
    for (int r = 0; r < n; ++r) {
      Line l{a, 1 + (a + r) % 2, {}};
      const double e0 = ped.gauss(), e1 = diagonal ? ped.gauss() : 0.6 * e0 + 0.8 * ped.gauss();
      for (int t = 0; t < 2; ++t) {
        const double y = 10.0 + 3 * t + l.herd + u[static_cast<size_t>(a - 1)][static_cast<size_t>(t)] + pe[t] +
                         (t == 0 ? 1.7 * e0 : 1.3 * e1);
        l.y[t] = std::round(y * 1e4) / 1e4;  // as the data file holds it
      }
      lines.push_back(l);
    }
  }
  RunDir d;
  std::ostringstream data;
  data.precision(10);
  for (const Line& l : lines) data << l.y[0] << ' ' << l.y[1] << ' ' << l.animal << ' ' << l.animal << ' ' << l.herd << '\n';
  const RunResult r =
      estimate(d, ped, data.str(),
               std::string("ANALYSIS MUV 2\nPEDS ped.dat\nDATA data.dat\n  y1\n  y2\n  animal\n  pe 40\n  herd 2\nEND\n"
                           "MODEL EQ\n  FIX herd\n  RAN animal NRM\n  RAN pe IDE\n  TR y1 1 -9\n  TR y2 2 -9\nEND\n") +
                   (diagonal ? "VAR residual 2 DIAG\n  3.0 2.0\n" : "VAR residual 2\n  3.0 0.8\n  2.0\n") +
                   "VAR animal 2\n  2.0 0.5\n  1.0\nVAR pe 2\n  1.0 0.2\n  0.5\nSPECIAL\n  RPTCOV ALIGNED\nEND\n");
  // with the diagonal residual matrix the genetic matrix ends on the edge,
  // whose maximum the run reaches within about 4e-8, not the criterion 1e-8:
  // status 2, the WARNING naming the search along the edge
  ASSERT_EQ(r.status, diagonal ? 2 : 0) << r.out;
  if (diagonal) {
    EXPECT_NE(r.out.find("WARNING: the maximisation of log L by \"AI-REML along the edge of the matrices of \"animal\"\""),
              std::string::npos)
        << r.out;
  }

  // the dense model: the two records of a line one subject
  dense_model m;
  m.q = 2;
  const int n = 2 * static_cast<int>(lines.size());
  m.x = Dense(n, 4);
  dense_effect ani, perm;
  ani.a = dense_nrm(ped.sire, ped.dam);
  ani.t = perm.t = 2;
  ani.z = Dense(n, 80);
  perm.a = Dense(28, 28);
  for (int l = 0; l < 28; ++l) perm.a(l + 1, l + 1) = 1;
  perm.z = Dense(n, 56);
  int i = 0;
  for (size_t k = 0; k < lines.size(); ++k) {
    const Line& l = lines[k];
    for (int t = 1; t <= 2; ++t) {
      ++i;
      m.y.push_back(l.y[t - 1]);
      m.subject.push_back(static_cast<int>(k) + 1);
      m.trait.push_back(t);
      m.x(i, 2 * (t - 1) + l.herd) = 1;
      ani.z(i, 2 * (l.animal - 1) + t) = 1;
      perm.z(i, 2 * (l.animal - 13) + t) = 1;
    }
  }
  m.effects = {ani, perm};
  // the best point: the residual matrix (its two variances when diagonal),
  // then the animal and pe matrices
  const std::vector<double> best = best_point(r);
  const size_t nres = diagonal ? 2 : 3;
  ASSERT_EQ(best.size(), nres + 6);
  std::vector<double> theta = diagonal ? std::vector<double>{best[0], 0.0, best[1]}
                                       : std::vector<double>(best.begin(), best.begin() + 3);
  theta.insert(theta.end(), best.begin() + static_cast<long>(nres), best.end());
  const dense_reml_t at = dense_reml(m, unflat(m, theta));
  ASSERT_TRUE(at.valid);
  EXPECT_NEAR(-2 * best_logl(r), at.m2logl, 1e-9 * at.m2logl);
  for (int c = 0; c < 3; ++c)
    if (!diagonal || c != 1) EXPECT_NEAR(at.devl1[static_cast<size_t>(c)], 0.0, 1e-3) << "residual component " << c + 1;
  // "AvInfoCovs": the AI matrix of the components, the dense one of all 9
  // (without the residual covariance when the residual matrix is diagonal)
  std::istringstream in(r.file("AvInfoCovs"));
  double logl = 0, v = 0;
  int a = 0, b = 0, seen = 0;
  in >> logl;
  double top = 0;
  for (double x : at.devl2) top = std::max(top, std::fabs(x));
  // component c (from 1) among the 9 (from 0)
  const auto dense_index = [&](int c) { return diagonal ? (c == 1 ? 0 : c) : c - 1; };
  while (in >> a >> b >> v) {
    const int da = dense_index(a), db = dense_index(b);
    EXPECT_NEAR(v, -at.devl2[static_cast<size_t>(tvn::test::dense_detail::hpos(std::min(da, db), std::max(da, db), 9))],
                1e-6 * top)
        << "AI element " << a << " " << b;
    ++seen;
  }
  const int nc = static_cast<int>(best.size());
  EXPECT_EQ(seen, nc * (nc + 1) / 2);
}

INSTANTIATE_TEST_SUITE_P(LargeSubject, TwoTraitsAligned,
                         ::testing::Values(AlignedCase{"diagonal_residual", true},
                                           AlignedCase{"correlated_residual", false}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
