// The dense blocks of the solvers' equations (covariables, genetic groups):
// factored and solved they give the block's solution, and a block large
// enough for the library to share its factorisation among threads gives
// the bytes of one thread in every run at 2, 4, 8 and 15 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "solvers/denseblock.h"

namespace tvn {
namespace {

// A positive definite block of order m in the upper triangle of a (the
// layout of the solvers' blocks before their factorisation).
std::vector<double> random_block(int32_t m, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> a(static_cast<size_t>(m) * m, 0.0);
  for (int32_t j = 0; j < m; ++j) {
    for (int32_t i = 0; i < j; ++i) a[static_cast<size_t>(i) + static_cast<size_t>(j) * m] = 0.5 * u(rng) / m;
    a[static_cast<size_t>(j) * (m + 1)] = 1.0 + u(rng) * 0.25;
  }
  return a;
}

TEST(DenseBlockStress, FactorAndSolveGiveTheSolutionAndTheBytesOfOneThread) {
  const int old = omp_get_max_threads();
  for (const int32_t m : {97, 300}) {
    SCOPED_TRACE(m);
    const std::vector<double> a0 = random_block(m, 7u + static_cast<unsigned>(m));
    std::vector<double> r(static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i) r[static_cast<size_t>(i)] = std::cos(0.3 * i);
    const auto solve = [&](int threads) {
      std::vector<double> a = a0, dd(static_cast<size_t>(m)), dc(static_cast<size_t>(m)), z(static_cast<size_t>(m));
      omp_set_num_threads(threads);
      dense_block_factor(m, a.data(), dd.data(), dc.data(), "TEST");
      dense_block_solve(1, m, a.data(), r.data(), z.data(), "TEST");
      omp_set_num_threads(old);
      a.insert(a.end(), z.begin(), z.end());
      return a;
    };
    const std::vector<double> one = solve(1);
    // B z = r, B from the upper triangle
    const double* z = one.data() + static_cast<size_t>(m) * m;
    double worst = 0;
    for (int32_t i = 0; i < m; ++i) {
      double s = 0;
      for (int32_t j = 0; j < m; ++j) {
        const size_t at = static_cast<size_t>(std::min(i, j)) + static_cast<size_t>(std::max(i, j)) * m;
        s += a0[at] * z[j];
      }
      worst = std::max(worst, std::fabs(s - r[static_cast<size_t>(i)]));
    }
    EXPECT_LT(worst, 1e-13);
    int differ = 0;
    for (const int threads : {2, 4, 8, 15})
      for (int run = 0; run < 4; ++run) {
        const std::vector<double> x = solve(threads);
        differ += std::memcmp(x.data(), one.data(), one.size() * sizeof(double)) != 0;
      }
    EXPECT_EQ(differ, 0) << "runs unlike the one-thread factor and solution";
  }
}

}  // namespace
}  // namespace tvn
