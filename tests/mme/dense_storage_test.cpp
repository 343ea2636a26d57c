// Dense storage of the mixed model matrix: packed positions against the
// layouts LAPACK uses, element access in either order, clearing before a
// build, and the stops on a mode without packing and on a position beyond
// 32 bits.
#include <vector>

#include "common/extlibs.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {
namespace {

class DenseStorageTest : public TvnTest {};

TEST_F(DenseStorageTest, PackedPositionsAreThoseOfLapack) {
  // Rectangular full packed storage arranges even and odd orders differently, so both kinds of n
  // are tried, with 1 as the smallest case.
  for (const std::string how : {"dpptrf", "direct", "dpftrf"})
    for (int n : {1, 4, 5, 6}) {
      SCOPED_TRACE(how + " n = " + std::to_string(n));
      densemme_t dm;
      dm.how_factor = how;
      // lower triangle a(i, j) = 100 i + j, column-major
      std::vector<double> a(static_cast<size_t>(n * n), 0.0), ap(static_cast<size_t>(n * (n + 1) / 2));
      // While n stays below 100 each value names its own row and column: 302 can only be row 3,
      // column 2.
      for (int j = 1; j <= n; ++j)
        for (int i = j; i <= n; ++i) a[static_cast<size_t>((j - 1) * n + i - 1)] = 100 * i + j;
      int info = 0;
      // The trailing ones are the hidden lengths of the Fortran character arguments, two here and
      // one for dtrttp_.
      if (how == "dpftrf") dtrttf_("N", "L", &n, a.data(), &n, ap.data(), &info, 1, 1);
      else dtrttp_("L", &n, a.data(), &n, ap.data(), &info, 1);
      ASSERT_EQ(info, 0);
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
          EXPECT_EQ(ap[static_cast<size_t>(ijdense(i, j, n, dm) - 1)], 100 * std::max(i, j) + std::min(i, j))
              << i << "," << j;
    }
  densemme_t dm;
  dm.how_factor = "dpptrf";
  // Element (2, 3) is looked up as (3, 2): column 1 fills positions 1 to 4, (2, 2) is 5, so (3, 2)
  // is 6.
  EXPECT_EQ(ijdense(2, 3, 4, dm), 6);
  EXPECT_EQ(ijdense(4, 4, 4, dm), 10);
}

TEST_F(DenseStorageTest, ElementsInEitherOrderAndClearing) {
  numbers.nsrow = 5;
  numbers.lim1 = 1;
  sparse.xrhs.alloc(4);
  sparse.xhx.alloc(1, 1);
  for (const std::string how : {"dpotrf", "dpptrf", "dpftrf"}) {
    SCOPED_TRACE(how);
    densemme_t dm;
    dm.how_factor = how;
    dm.dense_pack = how != "dpotrf";
    // 15 = 5 * 6 / 2, the elements of one triangle of order 5.
    if (dm.dense_pack) dm.zdense.alloc(15);
    else dm.zhzfull.alloc(5, 5);
    add_densemme(3, 5, 2.5, 5, dm);
    // Both index orders must reach one stored element, so 2.5 and 0.5 add up to 3.0, which is
    // exact in binary.
    add_densemme(5, 3, 0.5, 5, dm);
    add_densemme(4, 4, 7.0, 5, dm);
    EXPECT_EQ(get4_densemme(3, 5, 5, dm), 3.0);
    EXPECT_EQ(get4_densemme(5, 3, 5, dm), 3.0);
    EXPECT_EQ(get4_densemme(4, 4, 5, dm), 7.0);
    // Row 0 has no storage and reads as zero.
    EXPECT_EQ(get4_densemme(0, 5, 5, dm), 0.0);
    sparse.xrhs.fill(1.0);
    sparse.xhx.fill(1.0);
    if (!dm.dense_pack) dm.zhzfull(2, 4) = 9.0;  // strict upper triangle: the callers'
    init_densemme(2, dm, sparse);
    EXPECT_EQ(get4_densemme(3, 5, 5, dm), 0.0);
    EXPECT_EQ(get4_densemme(4, 4, 5, dm), 0.0);
    EXPECT_EQ(sparse.xrhs(2), 0.0);
    EXPECT_EQ(sparse.xhx(1, 1), 0.0);
    if (!dm.dense_pack) {
      EXPECT_EQ(dm.zhzfull(2, 4), 9.0);
      // A first argument of 0 clears the strict upper triangle too, which the call with 2 left
      // alone.
      init_densemme(0, dm, sparse);
      EXPECT_EQ(dm.zhzfull(2, 4), 0.0);
    }
  }
}

TEST_F(DenseStorageTest, UnpackedModeAndOverflowStop) {
  densemme_t dm;
  dm.how_factor = "dpotrf";
  EXPECT_STOP(ijdense(1, 2, 4, dm), "Routine \"IJDENSE\": wrong value of \"how_factor\" dpotrf");
  clear_screen();
  dm.how_factor = "dpptrf";
  // A large order alone does not stop. The last position, 70000 * 70001 / 2 = 2450035000, exceeds
  // the 32-bit limit of 2147483647.
  EXPECT_EQ(ijdense(1, 2, 70000, dm), 2);
  EXPECT_STOP(ijdense(70000, 70000, 70000, dm), "Routine \"IJDENSE\": Error in working out matrix address");
  EXPECT_NE(screen_text().find(ff(" No. of rows =", 70000)), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
