// The eigen-decomposition by LAPACK's dsyevr: a known spectrum with its
// eigenvectors, and a failure of the routine stopping the run.
#include "common/eigendec_lapack.h"

#include <cmath>
#include <vector>

#include "support/tvn_test.h"

namespace tvn {
namespace {

using EigenLapack = test::TvnTest;

TEST_F(EigenLapack, TridiagonalSpectrumAndOrthonormalVectors) {
  const std::vector<double> a0 = {2, 1, 0, 1, 2, 1, 0, 1, 2};
  std::vector<double> a = a0, w(3), z(9);
  ASSERT_EQ(syevr_all(true, 3, a.data(), 3, 0.0, w.data(), z.data(), 3), 0);
  const double want[3] = {2 - std::sqrt(2.0), 2, 2 + std::sqrt(2.0)};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(w[k], want[k], 1e-14);
    for (int i = 0; i < 3; ++i) {  // A v = lambda v
      double av = 0;
      for (int j = 0; j < 3; ++j) av += a0[i + 3 * j] * z[j + 3 * k];
      EXPECT_NEAR(av, w[k] * z[i + 3 * k], 1e-14);
    }
    for (int l = 0; l < 3; ++l) {
      double d = 0;
      for (int i = 0; i < 3; ++i) d += z[i + 3 * k] * z[i + 3 * l];
      EXPECT_NEAR(d, k == l ? 1.0 : 0.0, 1e-14);
    }
  }
  // eigenvalues only
  a = a0;
  ASSERT_EQ(syevr_all(false, 3, a.data(), 3, 0.0, w.data(), nullptr, 1), 0);
  EXPECT_NEAR(w[0], want[0], 1e-14);
}

// A status other than 0 is never taken for a decomposition.
TEST_F(EigenLapack, FailedDecompositionStopsWithTheRoutineAndItsCode) {
  std::vector<double> a = {1, 0, 0, 1}, w(2), z(4);
  EXPECT_STOP(syevr_checked("GRM", true, 2, a.data(), 1, 0.0, w.data(), z.data(), 2),
              "\"GRM\": Routine DSYEVR returned error code   -6");
}

}  // namespace
}  // namespace tvn
