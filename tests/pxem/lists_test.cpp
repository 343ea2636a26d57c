// The row lists of the full-rank data part: insertion in any order and the
// in-place compaction into ascending rows, the bound of the lists, and a
// value the structure lacks.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "pxem/fullrank_fixture.h"

namespace tvn::test {
namespace {

class PxListTest : public TvnTest {};

TEST_F(PxListTest, CompactionSortsRowsForRandomInsertionOrders) {
  const int32_t n = 120;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 gen(seed);
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (int32_t r = 2; r <= n; ++r)
      for (int32_t c = 1; c < r; ++c)
        // rows 3, 10, ... stay empty; the last row is full (its chain gets an index)
        if (r == n || (r % 7 != 3 && gen() % 3 == 0)) pairs.push_back({r, c});
    std::shuffle(pairs.begin(), pairs.end(), gen);
    px_lnklst_t L;
    L.jfirst.alloc(n + 1);
    L.jfirst.fill(0);
    L.lmxcol = static_cast<int64_t>(pairs.size());
    std::map<std::pair<int32_t, int32_t>, int64_t> first;
    for (const auto& [r, c] : pairs) {
      // either order of the pair, found again when inserted twice
      const int64_t p = lnkloc(seed % 2 ? c : r, seed % 2 ? r : c, false, L);
      first[{r, c}] = p;
      EXPECT_EQ(lnkloc(r, c, false, L), p);
    }
    ASSERT_EQ(L.nrczhz, static_cast<int64_t>(pairs.size()));
    EXPECT_EQ(L.longrows.count(n), 1u);
    sort_lnklst(L, n);
    EXPECT_EQ(L.jfirst(1), 1);
    EXPECT_EQ(L.jfirst(2), 1);  // row 1 has no smaller column
    EXPECT_EQ(L.jfirst(n + 1), L.nrczhz + 1);
    std::set<std::pair<int32_t, int32_t>> want(pairs.begin(), pairs.end());
    for (int32_t r = 1; r <= n; ++r) {
      std::vector<int32_t> cols;
      for (int64_t p = L.jfirst(r); p < L.jfirst(r + 1); ++p) cols.push_back(L.jvcol(p));
      EXPECT_TRUE(std::is_sorted(cols.begin(), cols.end())) << "row " << r;
      std::vector<int32_t> expect;
      for (const auto& [a, b] : want)
        if (a == r) expect.push_back(b);
      EXPECT_EQ(cols, expect) << "seed " << seed << " row " << r;
      if (r % 7 == 3) {
        EXPECT_EQ(L.jfirst(r), L.jfirst(r + 1)) << "empty row " << r;
      }
      for (int32_t c = 1; c < r; ++c) {
        const int64_t p = lnkloc(r, c, true, L);
        EXPECT_EQ(p > 0, want.count({r, c}) == 1) << r << "," << c;
        if (p > 0) {
          EXPECT_EQ(L.jvcol(p), c);
        }
      }
    }
  }
}

TEST_F(PxListTest, InsertionBeyondTheBoundStops) {
  px_lnklst_t L;
  L.jfirst.alloc(5);
  L.jfirst.fill(0);
  L.lmxcol = 2;
  lnkloc(2, 1, false, L);
  lnkloc(3, 1, false, L);
  EXPECT_EQ(lnkloc(1, 3, false, L), 2);  // present: no insertion
  EXPECT_STOP(lnkloc(4, 1, false, L), "more off-diagonal elements than the bound of");
  EXPECT_STOP(lnkloc(0, 1, false, L), "lnkloc row/col no");
}

TEST_F(PxListTest, CapacityOfTheLists) {
  const int64_t maxzhz = parameters_t{}.maxzhz;
  EXPECT_EQ(px_list_capacity(100, maxzhz), 1000);
  EXPECT_EQ(px_list_capacity(0, maxzhz), maxzhz);
  EXPECT_EQ(px_list_capacity(-4, maxzhz), maxzhz);
  EXPECT_EQ(px_list_capacity(maxzhz / 10 + 1, maxzhz), maxzhz);       // ten times exceeds the bound
  EXPECT_EQ(px_list_capacity(int64_t{300000000}, maxzhz), maxzhz);    // beyond 32 bits
  EXPECT_EQ(px_list_capacity(INT64_MAX / 4, maxzhz), maxzhz);         // ten times overflows
}

}  // namespace
}  // namespace tvn::test
