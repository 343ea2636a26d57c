// Positions in half-stored and rectangular-full-packed matrices, checked
// against exact 64-bit formulas and against LAPACK's own packing routines.
#include "common/packed.h"

#include <cstddef>
#include <vector>

#include "common/extlibs.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;

// Exact position of (r,c), r <= c, of the upper triangle by rows.
int64_t exact_pos(int64_t r, int64_t c, int64_t n) { return (r - 1) * n - (r - 1) * (r - 2) / 2 + c - r + 1; }

TEST(Packed, HalfStoredSmallCases) {
  struct Case {
    int32_t i, j, n, pos;
  } cases[] = {{1, 1, 1, 1}, {1, 1, 7, 1}, {7, 7, 7, 28}, {2, 1, 3, 2}, {1, 2, 3, 2}, {2, 2, 3, 4},
               {3, 3, 3, 6}, {2, 3, 3, 5}, {3, 1, 3, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(ihmssf(c.i, c.j, c.n), c.pos) << c.i << "," << c.j << " n=" << c.n;
    if (c.i == c.j) {
      EXPECT_EQ(ihmii(c.i, c.n), c.pos);
    }
  }
}

// Matches LAPACK packed storage of the lower triangle (UPLO = 'L') for every
// element of small orders, so the layout contract with LAPACK holds.
TEST(Packed, HalfStoredIsLapackLowerPacked) {
  for (int n = 1; n <= 9; ++n) {
    std::vector<double> a(static_cast<size_t>(n * n)), ap(static_cast<size_t>(n * (n + 1) / 2), -1);
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) a[static_cast<size_t>((i - 1) + (j - 1) * n)] = 100 * i + j;
    int info = 0;
    dtrttp_("L", &n, a.data(), &n, ap.data(), &info, 1);
    ASSERT_EQ(info, 0);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= i; ++j) {
        EXPECT_EQ(ap[static_cast<size_t>(ihmssf(i, j, n) - 1)], 100 * i + j) << i << "," << j;
        EXPECT_EQ(ihmssf(i, j, n), ihmssf(j, i, n));
      }
  }
}

// Around the switch from the integer to the floating-point path: the last
// position is n(n+1)/2 exactly, every row starts right after the previous
// one ends, and positions within sampled rows are consecutive; together with
// the first position 1 this makes the positions distinct and onto
// 1..n(n+1)/2.
TEST(Packed, HalfStoredAtIntegerLimit) {
  for (int32_t n : {46339, 46340, 46341, 46342, 65535}) {
    const int64_t last = static_cast<int64_t>(n) * (n + 1) / 2;
    EXPECT_EQ(ihmssf(n, n, n), last) << n;
    EXPECT_EQ(ihmii(n, n), last) << n;
    EXPECT_EQ(ihmssf(1, 1, n), 1);
    for (int32_t r = 2; r <= n; ++r) {
      ASSERT_EQ(ihmssf(r, r, n), ihmssf(r - 1, n, n) + 1) << "n=" << n << " row " << r;
      ASSERT_EQ(ihmii(r, n), ihmssf(r, r, n)) << "n=" << n << " row " << r;
      ASSERT_EQ(ihmssf(r, r, n), exact_pos(r, r, n));
    }
    for (int32_t r : {1, 2, 3, 1000, 23170, n / 2, n - 2, n - 1, n}) {
      for (int32_t c = r; c <= n; ++c)
        ASSERT_EQ(ihmssf(c, r, n), exact_pos(r, c, n)) << "n=" << n << " (" << r << "," << c << ")";
    }
  }
}

TEST_F(TvnTest, HalfStoredOverflowStops) {
  EXPECT_STOP(ihmssf(65536, 65536, 65536), "Routine \"IHMSSF\": Integer*4 limit exceeded");
  EXPECT_NE(screen_text().find(" Dimension, row, column =       65536       65536       65536"),
            std::string::npos)
      << screen_text();
  EXPECT_NE(log_text().find("Integer*4 limit exceeded"), std::string::npos);
  clear_screen();
  EXPECT_STOP(ihmii(65536, 65536), "ihmii overflow");
}

TEST(Packed, RfpEdgeTable) {
  struct Case {
    int32_t i, j, n, pos;
  } cases[] = {{1, 1, 5, 1},  {5, 1, 5, 5}, {2, 2, 5, 7},  {4, 4, 5, 6},  {5, 4, 5, 11},
               {5, 5, 5, 12}, {3, 3, 5, 13}, {4, 4, 6, 1},  {1, 1, 6, 2},  {6, 1, 6, 7},
               {5, 4, 6, 8},  {5, 5, 6, 9},  {2, 2, 6, 10}, {6, 6, 6, 17}, {3, 3, 6, 18}};
  for (const auto& c : cases) {
    EXPECT_EQ(ijfprf(c.i, c.j, c.n), c.pos) << c.i << "," << c.j << " n=" << c.n;
    EXPECT_EQ(ijfprf(c.j, c.i, c.n), c.pos);
  }
}

// Every element of the lower triangle lands where LAPACK's dtrttf
// (TRANSR = 'N', UPLO = 'L') puts it, for odd and even orders.
TEST(Packed, RfpIsLapackRfp) {
  for (int n = 1; n <= 10; ++n) {
    std::vector<double> a(static_cast<size_t>(n * n)), arf(static_cast<size_t>(n * (n + 1) / 2), -1);
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) a[static_cast<size_t>((i - 1) + (j - 1) * n)] = 100 * i + j;
    int info = 0;
    dtrttf_("N", "L", &n, a.data(), &n, arf.data(), &info, 1, 1);
    ASSERT_EQ(info, 0);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= i; ++j)
        EXPECT_EQ(arf[static_cast<size_t>(ijfprf(i, j, n) - 1)], 100 * i + j)
            << "n=" << n << " (" << i << "," << j << ")";
  }
}

TEST(Packed, TraceUsesLeadingDimension) {
  EXPECT_EQ(trace(nullptr, 4, 0), 0.0);
  EXPECT_EQ(trace(nullptr, 4, -1), 0.0);
  // 3x3 matrix inside a 5-row array: only a(1,1), a(2,2), a(3,3) count
  std::vector<double> a(15);
  for (size_t k = 0; k < a.size(); ++k) a[k] = 1000.0 * static_cast<double>(k);
  a[0] = 1, a[6] = 2, a[12] = 4;
  EXPECT_EQ(trace(a.data(), 5, 3), 7.0);
  EXPECT_EQ(trace(a.data(), 5, 1), 1.0);
  EXPECT_EQ(trace(a.data(), 5, 2), 3.0);
}

}  // namespace
}  // namespace tvn
