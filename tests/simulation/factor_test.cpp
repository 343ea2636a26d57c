// The pivoted factor of covariance matrices and the correlated deviates
// drawn with it.
#include <cmath>
#include <vector>

#include "common/packed.h"
#include "common/randoms.h"
#include "simulation/simulation.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;

// Half-stored (upper triangle by rows) from a full symmetric matrix.
std::vector<double> half(const std::vector<std::vector<double>>& a) {
  std::vector<double> s;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = i; j < a.size(); ++j) s.push_back(a[i][j]);
  return s;
}

struct Factor {
  int ld;
  std::vector<double> fac;
  std::vector<logical> mask;
  explicit Factor(int l) : ld(l), fac(static_cast<size_t>(l * l), -7.0), mask(static_cast<size_t>(l * l), true) {}
  double f(int r, int c) const { return fac[static_cast<size_t>((r - 1) + (c - 1) * ld)]; }
  bool m(int r, int c) const { return mask[static_cast<size_t>((r - 1) + (c - 1) * ld)]; }
};

class Jvvn : public TvnTest {};

TEST_F(Jvvn, LargestDiagonalFirst) {
  Factor F(3);
  jvvninitial(half({{1, 0, 0}, {0, 4, 0}, {0, 0, 9}}), F.fac, 1e-11, F.mask, 3, 3, 3);
  const double want[3][3] = {{0, 0, 3}, {0, 2, 0}, {1, 0, 0}};
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 3; ++c) {
      EXPECT_EQ(F.f(r, c), want[r - 1][c - 1]) << r << "," << c;
      EXPECT_EQ(F.m(r, c), want[r - 1][c - 1] != 0) << r << "," << c;
    }
}

TEST_F(Jvvn, EqualDiagonalsTakeTheEarlierFirst) {
  Factor F(3);
  jvvninitial(half({{4, 2, 0}, {2, 4, 0}, {0, 0, 1}}), F.fac, 1e-11, F.mask, 3, 3, 3);
  // step 1 pivots variable 1: sqrt(4) and the column 2/2 = 1 for variable 2
  EXPECT_DOUBLE_EQ(F.f(1, 1), 2.0);
  EXPECT_DOUBLE_EQ(F.f(1, 2), 1.0);
  // step 2: variable 2 with 4 - 1 = 3 left
  EXPECT_DOUBLE_EQ(F.f(2, 2), std::sqrt(3.0));
  EXPECT_EQ(F.f(2, 1), 0.0);
  EXPECT_DOUBLE_EQ(F.f(3, 3), 1.0);
}

// The factor reproduces the matrix: sum over steps of fac(u, i) fac(u, j).
TEST_F(Jvvn, SemiDefiniteOfRankTwoFactorsToItsRank) {
  // v1 = (1, 2, 0), v2 = (0, 1, 1): S = v1 v1' + v2 v2'
  const std::vector<std::vector<double>> s = {{1, 2, 0}, {2, 5, 1}, {0, 1, 1}};
  Factor F(3);
  jvvninitial(half(s), F.fac, 1e-11, F.mask, 3, 2, 3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j)
      EXPECT_NEAR(F.f(1, i) * F.f(1, j) + F.f(2, i) * F.f(2, j), s[i - 1][j - 1], 1e-12);
  for (int c = 1; c <= 3; ++c) EXPECT_FALSE(F.m(3, c));
  Factor G(3);
  EXPECT_STOP(jvvninitial(half(s), G.fac, 1e-11, G.mask, 3, 3, 3),
              "***** Routine \"JVVNINITIAL\": negative/small pivot encountered");
  EXPECT_NE(screen_text().find(" Pivot no.         =           3"), std::string::npos) << screen_text();
}

TEST_F(Jvvn, NegativeLargestDiagonalStopsAtStepOne) {
  Factor F(2);
  EXPECT_STOP(jvvninitial(half({{-1, 0}, {0, -2}}), F.fac, 1e-11, F.mask, 2, 2, 2),
              " Pivot no.         =           1");
}

TEST_F(Jvvn, RankZeroGivesNothing) {
  Factor F(3);
  jvvninitial(half({{1, 0}, {0, 1}}), F.fac, 1e-11, F.mask, 2, 0, 3);
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 3; ++c) {
      EXPECT_EQ(F.f(r, c), 0.0);
      EXPECT_FALSE(F.m(r, c));
    }
}

// x = L z with z the next deviates of the generator: its covariance is S.
TEST_F(Jvvn, DrawIsTheFactorTimesTheDeviates) {
  Factor F(2);
  jvvninitial(half({{4, 2}, {2, 5}}), F.fac, 1e-11, F.mask, 2, 2, 2);
  setall(11, 22);
  const double z1 = snorm(), z2 = snorm();
  setall(11, 22);
  std::vector<double> z(2), x(2);
  correlated_draw(F.fac, F.mask, 2, 2, 2, z, x);
  // pivots: variable 2 (5) first, then variable 1 with 4 - 4/5
  EXPECT_DOUBLE_EQ(z[0], z1);
  EXPECT_NEAR(x[1], std::sqrt(5.0) * z1, 1e-12);
  EXPECT_NEAR(x[0], 2 / std::sqrt(5.0) * z1 + std::sqrt(4 - 0.8) * z2, 1e-12);
}

}  // namespace
}  // namespace tvn
