// Sampled diagonals of a sparse inverse: exact for a diagonal matrix,
// within Monte-Carlo error of the inverse otherwise, the number of samples
// kept by chains and thinning, and the same file for the same seeds and
// thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runmodes/inv_fixture.h"

namespace tvn::test {
namespace {

using SampledDiagonals = InvTest;

TEST_F(SampledDiagonals, DiagonalMatrixGivesTheReciprocalsExactly) {
  write_file("d.dat", "1 1 2\n2 2 4\n3 3 0.5\n");
  ASSERT_EQ(run({"--invspappx2000,100,10", "d.dat"}), 0) << screen_text();
  const auto r = rows_of("d.dat.diainv");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0][1], 0.5);
  EXPECT_EQ(r[1][1], 0.25);
  EXPECT_EQ(r[2][1], 2.0);
}

// Estimates of the diagonal of A^-1 from the default rounds: the sampled
// part is the mean of mu(i)^2, mu(i) ~ N(0, v(i)) with v(i) = (A^-1)(i,i)
// - 1/a(i,i), so its error has standard deviation sqrt(2 / N) v(i).
void expect_within_error(const Dense& a, const std::vector<std::vector<double>>& est, double nsamples) {
  const Dense x = spd_inverse(a);
  ASSERT_EQ(est.size(), static_cast<size_t>(a.rows()));
  for (int i = 1; i <= a.rows(); ++i) {
    const double v = x(i, i) - 1 / a(i, i);
    const double se = std::sqrt(2 / nsamples) * v;
    EXPECT_NEAR(est[i - 1][1], x(i, i), 4 * se) << "row " << i;
  }
}

TEST_F(SampledDiagonals, WithinMonteCarloErrorOfTheInverse) {
  write_file("RandomSeeds", "12345 67890\n");
  write_file("two.dat", "1 1 1\n2 1 0.5\n2 2 1\n");
  ASSERT_EQ(run({"--invspappx", "two.dat", "--threads1"}), 0) << screen_text();
  expect_within_error(Dense{{1, 0.5}, {0.5, 1}}, rows_of("two.dat.diainv"), 1000);
  EXPECT_TRUE(shown(inv::f2("   Total samples used ", 1000)));

  // the relationship inverse of a small inbred pedigree: 1 + F; 3 chains
  // of 50000 / 3 + 1 rounds keep 333 samples each
  restart();
  const InbredPedigree ped;
  const Dense& ainv = ped.Ainv;
  write_file("ped.gin", matrix_text(ainv));
  ASSERT_EQ(run({"--invspappx", "ped.gin", "--threads3"}), 0) << screen_text();
  expect_within_error(ainv, rows_of("ped.gin.diainv"), 999);
  EXPECT_TRUE(shown(inv::f2("   Total samples used ", 999)));
}

struct CountCase {
  std::string opt;
  int threads;
  int64_t kept;
};

class SamplesKept : public InvTest, public ::testing::WithParamInterface<CountCase> {};

// g = (rounds - burn-in) / threads + 1 rounds per chain, g / thinning
// samples each.
TEST_P(SamplesKept, ByChainsAndThinning) {
  write_file("m.dat", "1 1 2\n2 1 0.5\n2 2 1\n");
  ASSERT_EQ(run({GetParam().opt, "m.dat", "--threads" + std::to_string(GetParam().threads)}), 0);
  EXPECT_TRUE(shown(inv::f2("   Total samples used ", GetParam().kept)))
      << screen_text();
  EXPECT_TRUE(shown("   No. of Gibbs samples"));
  EXPECT_TRUE(shown("   Size of \"burn-in\""));
  EXPECT_TRUE(shown("   Thinning rate used "));
}

INSTANTIATE_TEST_SUITE_P(Inversion, SamplesKept,
                         ::testing::Values(CountCase{"--invspappx", 1, 1000}, CountCase{"--invspappx", 4, 1000},
                                           CountCase{"--invspappx10000,1000,10", 2, 900}));

// Each chain draws from a stream of its own derived from the run's seeds:
// the same seeds and thread count give the same file; other seeds another.
TEST_F(SampledDiagonals, SameSeedsAndThreadsRepeatExactly) {
  write_file("m.gin", "1 1 2\n2 1 0.5\n2 2 1\n3 2 -0.3\n3 3 1.5\n");
  std::string first;
  for (int k = 0; k < 3; ++k) {
    restart();
    write_file("RandomSeeds", k < 2 ? "1357 2468\n" : "1111 2222\n");
    ASSERT_EQ(run({"--invspappx20000,1000,5", "m.gin", "--threads3"}), 0);
    const std::string now = read_file("m.gin.diainv");
    if (k == 0) first = now;
    else if (k == 1) EXPECT_EQ(now, first);
    else EXPECT_NE(now, first);
  }
}

}  // namespace
}  // namespace tvn::test
