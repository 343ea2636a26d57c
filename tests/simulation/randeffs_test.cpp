// Values of random effects: the covariance of a level's coefficients, the
// parent average and Mendelian sampling of pedigree effects, the deviates
// a matrix consumes and the sample covariances of a replicate.
#include <cmath>
#include <vector>

#include "common/model.h"
#include "common/randoms.h"
#include "simulation/simrun.h"
#include "simulation/simulation.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;

class RandomEffects : public TvnTest {
 protected:
  // The first n deviates of the stream that sample_levels then draws from.
  std::vector<double> deviates(int n) {
    setall(5, 6);
    std::vector<double> z;
    for (int i = 0; i < n; ++i) z.push_back(snorm());
    setall(5, 6);
    return z;
  }
};

// One coefficient of variance 4 (x = 2 z) on animals 1..6: founders 1, 2
// and 5 (F = 0.5 for 1 and 2), 3 with the sire known, 4 with both parents,
// 6 with the dam known.
TEST_F(RandomEffects, ParentAverageAndMendelianSampling) {
  const std::vector<int32_t> sire = {0, 0, 1, 1, 0, 0}, dam = {0, 0, 0, 2, 0, 2};
  const std::vector<double> F = {0.5, 0.5, 0, 0, 0, 0};
  SimLevels lv{SimStructure::nrm, 6, sire.data(), dam.data(), F.data(), nullptr, "animal"};
  const std::vector<double> z = deviates(6);
  std::vector<double> v(6), scov(1);
  sample_levels(std::vector<double>{4.0}, 1, 1, 1e-11, lv, v.data(), 1, scov);
  EXPECT_DOUBLE_EQ(v[0], 2 * z[0]);
  EXPECT_DOUBLE_EQ(v[1], 2 * z[1]);
  EXPECT_NEAR(v[2], 0.5 * v[0] + std::sqrt(0.75 - 0.25 * 0.5) * 2 * z[2], 1e-14);
  // both parents with F = 0.5: sqrt(0.5 - 0.25) = 0.5
  EXPECT_NEAR(v[3], 0.5 * (v[0] + v[1]) + 0.5 * 2 * z[3], 1e-14);
  EXPECT_DOUBLE_EQ(v[4], 2 * z[4]);
  EXPECT_NEAR(v[5], 0.5 * v[1] + std::sqrt(0.75 - 0.25 * 0.5) * 2 * z[5], 1e-14);
  // the sample covariance of the deviates themselves, before any scaling
  double ss = 0;
  for (double d : z) ss += 4 * d * d;
  EXPECT_NEAR(scov[0], ss / 5, 1e-12);
}

// A diagonal matrix: only its variances are read; the coefficients are
// independent (largest variance pivoted first).
TEST_F(RandomEffects, DiagonalMatrixGivesIndependentCoefficients) {
  model.kkfit.alloc_b(Bounds{0, 1});
  model.kkfit(1) = 2;
  model.diagonal.alloc_b(Bounds{0, 1});
  model.diagonal(1) = true;
  model.cov.alloc_b(Bounds{1, 3}, Bounds{0, 1});
  model.cov(1, 1) = 4;
  model.cov(2, 1) = 9;
  model.cov(3, 1) = 99;  // no element of a diagonal matrix
  const std::vector<double> s = sim::half_stored(1);
  EXPECT_EQ(s, (std::vector<double>{4, 0, 9}));
  const std::vector<double> z = deviates(4);
  SimLevels lv{SimStructure::ide, 2, nullptr, nullptr, nullptr, nullptr, "e"};
  std::vector<double> v(4), scov(3);
  sample_levels(s, 2, 2, 1e-11, lv, v.data(), 2, scov);
  EXPECT_DOUBLE_EQ(v[1], 3 * z[0]);
  EXPECT_DOUBLE_EQ(v[0], 2 * z[1]);
  EXPECT_DOUBLE_EQ(v[3], 3 * z[2]);
  EXPECT_DOUBLE_EQ(v[2], 2 * z[3]);
}

// Rank 1 of order 2: one deviate per level, every vector a multiple of the
// first pivot column (2, 1).
TEST_F(RandomEffects, ReducedRankUsesRankDeviatesPerLevel) {
  const std::vector<double> z = deviates(4);
  SimLevels lv{SimStructure::ide, 3, nullptr, nullptr, nullptr, nullptr, "e"};
  std::vector<double> v(6), scov(3);
  sample_levels(std::vector<double>{4, 2, 1}, 2, 1, 1e-11, lv, v.data(), 2, scov);
  for (int l = 0; l < 3; ++l) {
    EXPECT_DOUBLE_EQ(v[2 * l + 1], z[l]);
    EXPECT_DOUBLE_EQ(v[2 * l], 2 * z[l]);
  }
  EXPECT_EQ(static_cast<double>(snorm()), z[3]);
}

TEST_F(RandomEffects, KinDrawsLikeIdentityWithZeroCheckMatrix) {
  const std::vector<double> s = {2, 0.5, 1};
  std::vector<double> vi(10), vk(10), si(3), sk(3, 7.0);
  SimLevels lv{SimStructure::ide, 5, nullptr, nullptr, nullptr, nullptr, "e"};
  setall(8, 9);
  sample_levels(s, 2, 2, 1e-11, lv, vi.data(), 2, si);
  lv.kind = SimStructure::kin;
  setall(8, 9);
  sample_levels(s, 2, 2, 1e-11, lv, vk.data(), 2, sk);
  EXPECT_EQ(vi, vk);
  EXPECT_EQ(sk, (std::vector<double>{0, 0, 0}));
  EXPECT_NE(si[0], 0.0);
}

TEST_F(RandomEffects, OneLevelLeavesTheCheckMatrixZero) {
  SimLevels lv{SimStructure::ide, 1, nullptr, nullptr, nullptr, nullptr, "e"};
  std::vector<double> v(1), scov(1, 7.0);
  sample_levels(std::vector<double>{2.0}, 1, 1, 1e-11, lv, v.data(), 1, scov);
  EXPECT_EQ(scov[0], 0.0);
}

TEST_F(RandomEffects, NegativeParentStops) {
  const std::vector<int32_t> sire = {0, -3}, dam = {0, 1}, ids = {101, 102};
  SimLevels lv{SimStructure::nrm, 2, sire.data(), dam.data(), nullptr, ids.data(), "animal"};
  std::vector<double> v(2), scov(1);
  EXPECT_STOP(sample_levels(std::vector<double>{1.0}, 1, 1, 1e-11, lv, v.data(), 1, scov),
              " Cannot simulate data for random effect \"animal\": invalid parent in its pedigree\n"
              "    animal         102  (running no.           2)\n"
              "    running no. of sire =          -3   of dam =           1");
}

}  // namespace
}  // namespace tvn
