// Two traits with a direct genetic effect of the animal and a maternal
// genetic effect of its dam, both with the relationship matrix: their
// matrices apart ("VAR animal 2", "VAR dam 2") or joined with the
// covariances between them ("VAR animal+dam 4"), the records of a calf on
// one data line ("MODEL EQ") or one line per trait, found by AI-REML or
// PX-EM. Every run ends at the dense REML optimum of its model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/reml_fixture.h"
#include "e2e/reml_support.h"

namespace tvn::test {
namespace {

constexpr int kAnimals = 200, kFirst = 13, kHerds = 3;
constexpr double kMissing = -9;

std::string upper_text(const std::vector<double>& upper, int n) {
  std::ostringstream s;
  s.precision(17);
  size_t p = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) s << ' ' << upper[p++];
    s << '\n';
  }
  return s.str();
}

// Records of the calves kFirst..kAnimals: a value per trait (kMissing where
// not recorded), the dam and the herd; direct and maternal breeding values
// drawn with a covariance between them.
struct Calves {
  GenPedigree ped{kAnimals};
  struct Line {
    int animal, dam, herd;
    double y[2];
  };
  std::vector<Line> lines;
  Calves() {
    // direct t1, t2, maternal t1, t2
    const std::vector<double> g = {4.0, 1.5, -0.8, -0.3, 3.0, -0.2, -0.6, 2.0, 0.5, 1.5};
    const auto u = ped.values(cholesky(Dense::from_upper(4, g)));
    const Dense lr = cholesky(Dense::from_upper(2, {6.0, 2.0, 5.0}));
    for (int a = kFirst; a <= kAnimals; ++a) {
      const int d = ped.dam[a - 1], herd = 1 + a % kHerds;
      const double z1 = ped.gauss(), z2 = ped.gauss();
      const double e[2] = {lr(1, 1) * z1, lr(2, 1) * z1 + lr(2, 2) * z2};
      Line l{a, d, herd, {0, 0}};
      for (int t = 0; t < 2; ++t) l.y[t] = 10.0 * (t + 1) + 2.0 * herd + u[a - 1][t] + u[d - 1][2 + t] + e[t];
      if (a % 7 == 0) l.y[0] = kMissing;
      if (a % 5 == 0 && a % 7 != 0) l.y[1] = kMissing;
      lines.push_back(l);
    }
  }
  std::string data(bool one) const {
    std::ostringstream s;
    s.precision(12);
    for (const Line& l : lines) {
      if (one) {
        s << l.y[0] << ' ' << l.y[1] << ' ' << l.animal << ' ' << l.dam << ' ' << l.herd << '\n';
        continue;
      }
      for (int t = 0; t < 2; ++t)
        if (l.y[t] != kMissing) s << t + 1 << ' ' << l.y[t] << ' ' << l.animal << ' ' << l.dam << ' ' << l.herd << '\n';
    }
    return s.str();
  }
  // The parameter file with the matrices of theta (residual, then the
  // genetic matrices as the dense model has them).
  std::string par(bool one, bool joint, const std::vector<double>& theta) const {
    std::ostringstream s;
    s << "ANALYSIS MUV 2\nPEDS ped.dat\nDATA data.dat\n";
    if (one) {
      s << "  y1\n  y2\n  animal\n  dam\n  herd " << kHerds << '\n';
    } else {
      for (int t = 1; t <= 2; ++t)
        s << "  TR" << t << " trait\n  TR" << t << " y" << t << "\n  TR" << t << " animal\n  TR" << t << " dam\n  TR"
          << t << " herd " << kHerds << '\n';
    }
    s << "END\nMODEL" << (one ? " EQ" : "") << "\n  FIX herd\n  RAN animal NRM\n  RAN dam NRM\n"
      << "  TR y1 1 " << kMissing << "\n  TR y2 2 " << kMissing << "\nEND\n";
    const std::vector<double> r(theta.begin(), theta.begin() + 3);
    s << "VAR residual 2\n" << upper_text(r, 2);
    if (joint) {
      s << "VAR animal+dam 4\n" << upper_text({theta.begin() + 3, theta.end()}, 4);
    } else {
      s << "VAR animal 2\n" << upper_text({theta.begin() + 3, theta.begin() + 6}, 2);
      s << "VAR dam 2\n" << upper_text({theta.begin() + 6, theta.end()}, 2);
    }
    return s.str();
  }
  // Herds within traits fixed; the direct and maternal values of each trait
  // as one effect of four values (joint) or two effects of two.
  dense_model dense(bool joint) const {
    dense_model m;
    m.q = 2;
    const Dense a = dense_nrm(ped.sire, ped.dam);
    int n = 0;
    for (const Line& l : lines)
      for (double y : l.y) n += y != kMissing;
    m.x = Dense(n, 2 * kHerds);
    dense_effect dir, mat;
    dir.a = mat.a = a;
    dir.t = joint ? 4 : 2;
    mat.t = 2;
    dir.z = Dense(n, kAnimals * dir.t);
    mat.z = Dense(n, kAnimals * 2);
    int r = 0;
    for (const Line& l : lines)
      for (int t = 0; t < 2; ++t) {
        if (l.y[t] == kMissing) continue;
        ++r;
        m.y.push_back(l.y[t]);
        m.trait.push_back(t + 1);
        m.subject.push_back(l.animal);
        m.x(r, t * kHerds + l.herd) = 1;
        dir.z(r, (l.animal - 1) * dir.t + t + 1) = 1;
        if (joint) dir.z(r, (l.dam - 1) * 4 + 2 + t + 1) = 1;
        else mat.z(r, (l.dam - 1) * 2 + t + 1) = 1;
      }
    m.effects.push_back(dir);
    if (!joint) m.effects.push_back(mat);
    return m;
  }
};

// The starting values: the residual, then the direct matrix and the
// maternal one, with covariances between them when joint.
std::vector<double> start_values(bool joint) {
  if (joint) return {5.0, 1.0, 4.0, 3.0, 1.0, -0.5, 0.0, 2.5, 0.0, -0.5, 1.5, 0.3, 1.0};
  return {5.0, 1.0, 4.0, 3.0, 1.0, 2.5, 1.5, 0.3, 1.0};
}

struct MaternalCase {
  const char* name;
  bool one_line, joint, pxem;
};

// The dense optimum of each model, found once.
const std::vector<double>& dense_opt(const Calves& c, bool joint, double& m2) {
  static std::vector<double> opt[2];
  static double at[2];
  if (opt[joint].empty()) {
    opt[joint] = start_values(joint);
    const dense_model m = c.dense(joint);
    at[joint] = dense_newton([&](const std::vector<double>& t) { return dense_reml(m, unflat(m, t)); }, opt[joint]);
  }
  m2 = at[joint];
  return opt[joint];
}

class MaternalRun : public ::testing::TestWithParam<MaternalCase> {};

// AI-REML from the starting values, PX-EM from the dense optimum (a fixed
// point of the EM map of the right likelihood, which a wrong one leaves):
// -2 log L of the best point to 1e-9 and the estimates to 1e-6 (of the
// largest element of their matrix) of the dense optimum.
TEST_P(MaternalRun, EndsAtTheDenseOptimum) {
  const MaternalCase& c = GetParam();
  static const Calves calves;
  double m2 = 0;
  const std::vector<double>& opt = dense_opt(calves, c.joint, m2);
  RunDir d;
  d.write("ped.dat", calves.ped.file());
  d.write("data.dat", calves.data(c.one_line));
  d.write("tavrin.par", calves.par(c.one_line, c.joint, c.pxem ? opt : start_values(c.joint)));
  RunResult r = d.run(TAVRIN_EXE, {"--threads1", c.pxem ? "--pxem" : "--aireml40,0.0000000001", "tavrin.par"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // AI-REML stops once the gradient norm falls below 1e-4; a continuation
  // run takes its Newton step from there
  if (!c.pxem) {
    r = d.run(TAVRIN_EXE, {"--threads1", "-c", "--aireml40,0.0000000001", "tavrin.par"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const std::vector<double> got = best_point(r);
  ASSERT_EQ(got.size(), opt.size()) << r.file("BestPoint");
  EXPECT_NEAR(-2 * best_logl(r), m2, 1e-9 * std::fabs(m2));
  // relative to the largest element of each matrix: the covariances
  // between direct and maternal effects are poorly determined
  const std::vector<size_t> ends = c.joint ? std::vector<size_t>{3, 13} : std::vector<size_t>{3, 6, 9};
  size_t from = 0;
  for (size_t end : ends) {
    double scale = 0;
    for (size_t k = from; k < end; ++k) scale = std::max(scale, std::fabs(opt[k]));
    for (size_t k = from; k < end; ++k) EXPECT_NEAR(got[k], opt[k], 1e-6 * scale) << "component " << k + 1;
    from = end;
  }
}

INSTANTIATE_TEST_SUITE_P(LayoutMatricesSearch, MaternalRun,
                         ::testing::Values(MaternalCase{"OneLineSeparateAiReml", true, false, false},
                                           MaternalCase{"OneLineSeparatePxem", true, false, true},
                                           MaternalCase{"OneLineJointAiReml", true, true, false},
                                           MaternalCase{"OneLineJointPxem", true, true, true},
                                           MaternalCase{"PerTraitSeparateAiReml", false, false, false},
                                           MaternalCase{"PerTraitSeparatePxem", false, false, true},
                                           MaternalCase{"PerTraitJointAiReml", false, true, false},
                                           MaternalCase{"PerTraitJointPxem", false, true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tvn::test
