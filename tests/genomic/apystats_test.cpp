// Statistics of the APY non-core animals: the conditional matrix
// D = G_nn - G_nc G_cc^-1 G_cn and the counts of its off-diagonal elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/freeread.h"
#include "genomic/genomic_fixture.h"
#include "support/run_tavrin.h"

namespace tvn::test {
namespace {

// Each test states the split with core_of, fills a Mat from a Dense and runs nnz_noncore; the
// results are then read from two places, the per-animal listing file and the report on screen.
class ApyStats : public GenomicTest {
 protected:
  // Sets the only two counts these tests give: animals 1 to nc are core and nc + 1 to n non-core,
  // so G must be ordered core first.
  void core_of(int n, int nc) {
    singlestep.nanim22 = n;
    singlestep.nanim33 = nc;
  }
  // One row per non-core animal: its running number, its diagonal element of G as given, and its
  // conditional diagonal. Call it after nnz_noncore, which writes the file.
  std::vector<std::vector<double>> listing() {
    std::vector<std::vector<double>> rows;
    LineReader in;
    EXPECT_EQ(in.open(listing117_file), 0);
    std::vector<double> v;
    for (std::string l; in.next(l);) {
      EXPECT_EQ(read_all(l, v), ReadStatus::ok);
      rows.push_back(v);
    }
    return rows;
  }
};

TEST_F(ApyStats, TheListingHoldsTheDiagonalOfTheConditionalMatrix) {
  const int n = 10, nc = 4, nn = 6;
  const Dense m = dense(random_counts(n, 30, 41u));
  Dense g = m * transpose(m);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) g(i, j) /= 30;
  core_of(n, nc);
  // G is passed without epsilon. The expected values add 0.01 to the core diagonal before
  // inversion and again to the diagonal of D, while the listing's second column stays the plain
  // element of G.
  hhinverse.hepsil = 0.01;
  Mat<double> gm;
  set_matrix(gm, g);
  nnz_noncore(gm);
  const Dense gcc = Dense::of(nc, nc, [&](int i, int j) { return g(i, j) + (i == j ? 0.01 : 0.0); });
  const Dense gnc = Dense::of(nn, nc, [&](int i, int j) { return g(nc + i, j); });
  const Dense t = gnc * spd_inverse(gcc) * transpose(gnc);
  const auto rows = listing();
  ASSERT_EQ(rows.size(), 6u);
  double sum = 0;
  for (int k = 1; k <= nn; ++k) {
    const double d = g(nc + k, nc + k) - t(k, k) + 0.01;
    EXPECT_EQ(rows[k - 1][0], nc + k);
    EXPECT_DOUBLE_EQ(rows[k - 1][1], g(nc + k, nc + k));
    EXPECT_NEAR(rows[k - 1][2], d, 1e-12);
    sum += d;
  }
  // the report from D formed here: counts and extremes of its off-diagonal elements
  int nz = nn, above = 0, below = 0, between = 0;
  // The same start values as in the report: with no pair to compare they would be printed
  // unchanged, as the test without non-core animals shows.
  double lo = 1e12, hi = -1e12;
  for (int j = 1; j <= nn; ++j)
    for (int i = 1; i < j; ++i) {
      const double x = g(nc + i, nc + j) - t(i, j), a = std::fabs(x);
      // nz starts at nn for the diagonal, and the loop adds the pairs above it, 15 for 6 animals,
      // so 21 is the most it can reach.
      nz += a > 1e-8;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
      (a > 0.1 ? above : a <= 0.01 ? below : between) += 1;
    }
  const std::string out = screen_text();
  // Reads by position: a value field starts 52 characters after the blank before the label and is
  // 13 wide, k picking the next field. Splitting at blanks would fail where a negative maximum
  // touches the minimum.
  const auto value = [&](const std::string& label, int k = 0) {
    const size_t at = out.find(" " + label);
    EXPECT_NE(at, std::string::npos) << label << "\n" << out;
    return at == std::string::npos ? -1.0 : std::stod(out.substr(at + 52 + 13 * k, 13));
  };
  EXPECT_EQ(value("No. of non-zero elements (triangle, incl.diag)"), nz);
  EXPECT_EQ(value("No. of elements with absolute value >"), above);
  EXPECT_EQ(value("No. of elements with absolute value =<"), below);
  EXPECT_EQ(value("... remaining:"), between);
  // The report prints about six significant digits, hence a tolerance relative to the value.
  EXPECT_NEAR(value("... minimum & maximum"), lo, 1e-5 * std::fabs(lo));
  EXPECT_NEAR(value("... minimum & maximum", 1), hi, 1e-5 * std::fabs(hi));
  EXPECT_NEAR(value("... average diagonal element"), sum / nn, 1e-5);
}

TEST_F(ApyStats, ThresholdsCountExactValuesBelowThem) {
  // one core animal unrelated to the others: D is G_nn
  const Dense g{{1, 0, 0, 0}, {0, 1, 0.1, 0.01}, {0, 0.1, 1, 0.1000001}, {0, 0.01, 0.1000001, 1}};
  // The core animal's zero covariances leave nothing to subtract, so the limits meet the values as
  // typed: 0.1000001 is above 0.1, 0.1 itself is among the remaining, and 0.01 counts as =<.
  core_of(4, 1);
  hhinverse.hepsil = 0;
  Mat<double> gm;
  set_matrix(gm, g);
  nnz_noncore(gm);
  expect_in_order(screen_text(),
                  {" Off-diagonal elements of G_non-core cond. on G_core\n",
                   " No. of non-core genotyped animals                 =            3\n",
                   " No. of non-zero elements (triangle, incl.diag)    =            6\n",
                   " No. of elements with absolute value >   0.100     =            1\n",
                   " No. of elements with absolute value =<   0.010    =            1\n",
                   " ... remaining: >    0.010 and <=   0.100          =            1\n",
                   " ... minimum & maximum                             = 0.100000E-01 0.100000\n",
                   " ... average diagonal element                      =  1.00000\n"});
}

TEST_F(ApyStats, WithoutNonCoreAnimalsTheReportShowsZeros) {
  // Core size equal to the number of animals leaves D empty: the average must come out as 0 rather
  // than a division by zero.
  core_of(2, 2);
  Mat<double> gm;
  set_matrix(gm, Dense{{1, 0.2}, {0.2, 1}});
  nnz_noncore(gm);
  expect_in_order(screen_text(), {" No. of non-core genotyped animals                 =            0\n",
                                  " ... minimum & maximum                             = 0.100000E+13-0.100000E+13\n",
                                  " ... average diagonal element                      =  0.00000\n"});
  EXPECT_TRUE(listing().empty());
}

TEST_F(ApyStats, ACoreBlockNotPositiveDefiniteStops) {
  core_of(3, 2);
  // Animals 1 and 2 are identical, so the second pivot is 1 - 1 = 0. Epsilon has to be 0 here:
  // 0.01 on the diagonal would make the block positive definite and nothing would stop.
  hhinverse.hepsil = 0;
  Mat<double> gm;
  set_matrix(gm, Dense{{1, 1, 0}, {1, 1, 0}, {0, 0, 1}});
  EXPECT_STOP(nnz_noncore(gm), "\"examapy\": Routine DPOTRF returned error code");
}

}  // namespace
}  // namespace tvn::test
