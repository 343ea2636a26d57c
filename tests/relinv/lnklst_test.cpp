// The row-linked store: insertion modes, capacity, progress, compression.
#include <algorithm>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "common/errorlines.h"
#include "common/linked_list.h"
#include "relinv/relinv.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

class LnkTest : public TvnTest {
 protected:
  // row -> (column -> value), walking the chains
  std::map<int, std::map<int, double>> chains(int nrows, const linked_list_t& l = linked_list) {
    std::map<int, std::map<int, double>> m;
    for (int i = 1; i <= nrows; ++i) {
      int last = 0;
      for (int64_t e = l.ifirst(i); e > 0; e = l.inext(e)) {
        EXPECT_GT(l.ivcol(e), last) << "row " << i << " not ascending";
        last = l.ivcol(e);
        m[i][l.ivcol(e)] = l.zhz.size() ? l.zhz(e) : 0.0;
      }
    }
    return m;
  }
  void add(int row, std::vector<int32_t> c, std::vector<double> v, bool add_mode = true,
           linked_list_t& l = linked_list) {
    bool err = true;
    lnkzhz(l, row, static_cast<int32_t>(c.size()), c.data(), v.data(), add_mode, err);
    EXPECT_FALSE(err);
  }
};

TEST_F(LnkTest, InsertionModesAndNoOps) {
  alloc_lnklst(linked_list, 4, 10, true);
  bool err = true;
  lnkzhz(linked_list, 2, 0, nullptr, nullptr, true, err);  // n = 0
  EXPECT_FALSE(err);
  const int32_t c1 = 1;
  const double v1 = 5;
  lnkzhz(linked_list, 0, 1, &c1, &v1, true, err);  // row 0
  EXPECT_FALSE(err);
  EXPECT_EQ(linked_list.nrczhz, 0);

  add(3, {1, 3}, {1.0, 2.0});
  add(3, {2, 3}, {0.5, 4.0});  // new column between, existing column added to
  EXPECT_EQ(linked_list.nrczhz, 3);
  auto m = chains(4);
  EXPECT_EQ(m[3], (std::map<int, double>{{1, 1.0}, {2, 0.5}, {3, 6.0}}));
  // count-only mode: an existing column changes nothing, a new one takes a slot
  add(3, {1, 2}, {9.0, 9.0}, false);
  EXPECT_EQ(linked_list.nrczhz, 3);
  EXPECT_EQ(chains(4)[3][1], 1.0);
  // a column repeated within one call gets a second element
  add(4, {2, 2}, {1.0, 1.0});
  EXPECT_EQ(linked_list.nrczhz, 5);
}

TEST_F(LnkTest, ExactCapacityThenOverflowLeavesMessage) {
  alloc_lnklst(linked_list, 3, 3, false);
  linked_list.lnktxt = padto("NRMInv Count", 12);
  std::vector<int32_t> c = {1, 2, 3};
  bool err = true;
  lnkzhz(linked_list, 3, 3, c.data(), nullptr, false, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(linked_list.nrczhz, 3);
  const int32_t one = 1;
  lnkzhz(linked_list, 2, 1, &one, nullptr, false, err);
  EXPECT_TRUE(err);
  EXPECT_EQ(linked_list.nrczhz, 3);
  EXPECT_NE(errorlines.errl(1).find("allocated array not BIG enough"), std::string::npos);
  EXPECT_NE(errorlines.errl(2).find("NRMInv"), std::string::npos);
  // in add mode the builders stop with the message
  alloc_lnklst(linked_list, 3, 1, true);
  const double v = 1;
  lnkzhz_add(linked_list, 1, 1, &one, &v);
  EXPECT_STOP(lnkzhz_add(linked_list, 2, 1, &one, &v), "allocated array not BIG enough");
}

TEST_F(LnkTest, ProgressOnlyForNewElements) {
  alloc_lnklst(linked_list, 3, 10, true);
  linked_list.lnkint = 2;
  linked_list.lnktxt = padto("NRMInv Build", 12);
  add(1, {1}, {1.0});
  add(1, {1}, {1.0});  // addition to an existing element: no slot, no line
  EXPECT_EQ(screen_text(), "");
  add(2, {1, 2}, {1.0, 1.0});
  EXPECT_NE(screen_text().find(" NRMInv Build               2              10  at row         2"),
            std::string::npos)
      << screen_text();
}

TEST_F(LnkTest, CompressionOfScatteredRows) {
  // rows filled in random order, with empty rows; compression must give rows
  // in order, columns ascending, values with their columns
  const int n = 60;
  std::mt19937 rng(7);
  std::map<int, std::map<int, double>> want;
  alloc_lnklst(linked_list, n, 2000, true);
  for (int t = 0; t < 400; ++t) {
    const int r = std::uniform_int_distribution<int>(1, n)(rng);
    if (r % 7 == 0) continue;  // rows left empty
    const int c = std::uniform_int_distribution<int>(1, r)(rng);
    const double v = t + 0.25;
    add(r, {c}, {v});
    want[r][c] += v;
  }
  const int64_t m = linked_list.nrczhz;
  compress_lnklst(linked_list, n);
  const auto& l = linked_list;
  EXPECT_EQ(l.ifirst(1), 1);
  EXPECT_EQ(l.ifirst(n + 1), m + 1);
  for (int i = 1; i <= n; ++i) {
    std::map<int, double> got;
    int last = 0;
    for (int64_t e = l.ifirst(i); e < l.ifirst(i + 1); ++e) {
      EXPECT_GT(l.ivcol(e), last);
      last = l.ivcol(e);
      got[l.ivcol(e)] = l.zhz(e);
    }
    EXPECT_EQ(got, want[i]) << "row " << i;
  }
}


// The store as the plain walk along each chain builds it (the reference):
// slots in order of creation, links and sums exactly as lnkzhz must leave
// them whatever look-up it uses.
struct RefStore {
  std::vector<int32_t> first, next, col;
  std::vector<double> val;
  explicit RefStore(int nrows) : first(static_cast<size_t>(nrows) + 2, 0), next(1), col(1), val(1) {}
  void put(int32_t row, const std::vector<int32_t>& c, const std::vector<double>& v) {
    int32_t cur = first[static_cast<size_t>(row)], prev = 0;
    for (size_t k = 0; k < c.size(); ++k) {
      while (cur > 0 && col[static_cast<size_t>(cur)] < c[k]) prev = cur, cur = next[static_cast<size_t>(cur)];
      if (cur > 0 && col[static_cast<size_t>(cur)] == c[k]) {
        val[static_cast<size_t>(cur)] += v[k];
        prev = cur, cur = next[static_cast<size_t>(cur)];
        continue;
      }
      const auto s = static_cast<int32_t>(col.size());
      col.push_back(c[k]);
      val.push_back(v[k]);
      next.push_back(cur);
      if (prev == 0) first[static_cast<size_t>(row)] = s;
      else next[static_cast<size_t>(prev)] = s;
      prev = s;
    }
  }
};

// Rows of thousands of elements (a sire with many mates), columns coming in
// random order, several columns per call, repeats that add up, and calls
// with columns out of order; then the store reset in place and refilled
// (long rows then still indexed from before), and a new store: every slot,
// link and value as the reference has them.
TEST_F(LnkTest, LongRowsGiveTheStoreOfThePlainWalk) {
  const int nrows = 40;
  std::mt19937 rng(5);
  for (int round = 0; round < 3; ++round) {
    if (round != 1) alloc_lnklst(linked_list, nrows, 30000, true);
    else {  // reset in place, as the X-linked builder does
      linked_list.ifirst.fill(0);
      linked_list.inext.fill(0);
      linked_list.zhz.fill(0.0);
      linked_list.nrczhz = 0;
    }
    RefStore ref(nrows);
    for (int call = 0; call < 12000; ++call) {
      const int32_t row = 1 + static_cast<int32_t>(rng() % (call % 3 == 0 ? 3 : nrows));
      std::vector<int32_t> c;
      const int m = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < m; ++k) c.push_back(1 + static_cast<int32_t>(rng() % 5000));
      // ascending, but now and then not in the rows beyond the first three
      if (row <= 3 || rng() % 10 != 0) std::sort(c.begin(), c.end());
      std::vector<double> v;
      for (int k = 0; k < m; ++k) v.push_back(0.25 * static_cast<double>(rng() % 17) - 2.0);
      ref.put(row, c, v);
      add(row, c, v);
      ASSERT_EQ(linked_list.nrczhz, static_cast<int32_t>(ref.col.size()) - 1) << "call " << call;
    }
    const auto& l = linked_list;
    for (int i = 1; i <= nrows; ++i) ASSERT_EQ(l.ifirst(i), ref.first[static_cast<size_t>(i)]) << i;
    for (int64_t s = 1; s <= l.nrczhz; ++s) {
      ASSERT_EQ(l.inext(s), ref.next[static_cast<size_t>(s)]) << s;
      ASSERT_EQ(l.ivcol(s), ref.col[static_cast<size_t>(s)]) << s;
      ASSERT_EQ(l.zhz(s), ref.val[static_cast<size_t>(s)]) << s;
    }
  }
}

// A store of its own beside the run's: calls alternate between the two, each
// with its rows, columns and long rows; each ends as its own reference has
// it, compresses into its own rows, and overflows with its own name and limit.
TEST_F(LnkTest, TwoStoresSideBySide) {
  linked_list_t own;
  struct Side {
    linked_list_t& l;
    int nrows;
    RefStore ref;
    std::mt19937 rng;
  } side[2] = {{linked_list, 30, RefStore(30), std::mt19937(11)},
               {own, 17, RefStore(17), std::mt19937(12)}};
  alloc_lnklst(linked_list, 30, 20000, true);
  alloc_lnklst(own, 17, 9000, true);
  for (int call = 0; call < 8000; ++call) {
    Side& x = side[call % 2];
    const int32_t row = 1 + static_cast<int32_t>(x.rng() % (call % 6 < 2 ? 2 : x.nrows));
    std::vector<int32_t> c;
    const int m = 1 + static_cast<int>(x.rng() % 3);
    for (int k = 0; k < m; ++k) c.push_back(1 + static_cast<int32_t>(x.rng() % 3000));
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    std::vector<double> v;
    for (size_t k = 0; k < c.size(); ++k) v.push_back(0.5 * static_cast<double>(x.rng() % 9) - 1.0);
    x.ref.put(row, c, v);
    add(row, c, v, true, x.l);
  }
  for (Side& x : side) {
    const linked_list_t& l = x.l;
    ASSERT_EQ(l.nrczhz, static_cast<int64_t>(x.ref.col.size()) - 1);
    for (int i = 1; i <= x.nrows; ++i) ASSERT_EQ(l.ifirst(i), x.ref.first[static_cast<size_t>(i)]);
    for (int64_t s = 1; s <= l.nrczhz; ++s) {
      ASSERT_EQ(l.inext(s), x.ref.next[static_cast<size_t>(s)]) << s;
      ASSERT_EQ(l.ivcol(s), x.ref.col[static_cast<size_t>(s)]) << s;
      ASSERT_EQ(l.zhz(s), x.ref.val[static_cast<size_t>(s)]) << s;
    }
  }
  const auto want_run = chains(30);
  auto want_own = chains(17, own);
  compress_lnklst(own, 17);
  for (int i = 1; i <= 17; ++i) {
    std::map<int, double> got;
    for (int64_t e = own.ifirst(i); e < own.ifirst(i + 1); ++e) got[own.ivcol(e)] = own.zhz(e);
    EXPECT_EQ(got, want_own[i]) << "row " << i;
  }
  EXPECT_EQ(chains(30), want_run);  // the run's store still linked, untouched

  alloc_lnklst(own, 2, 1, false);
  own.lnktxt = padto("LSQFix", 12);
  const int32_t cols[2] = {1, 2};
  bool err = false;
  EXPECT_STOP(lnkzhz(own, 2, 2, cols, nullptr, false, err), "preliminary LSQ analysis");
  EXPECT_NE(screen_text().find(ff(" ... current limit is", int64_t{1})), std::string::npos);
  EXPECT_EQ(linked_list.lmxcol, 20000);
  EXPECT_EQ(chains(30), want_run);
}

}  // namespace
}  // namespace tvn::test
