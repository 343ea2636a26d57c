// The row-linked store: insertion modes, capacity, progress, compression.
#include <map>
#include <random>
#include <utility>

#include "common/records.h"
#include "relinv/relinv.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

class LnkTest : public TvnTest {
 protected:
  // row -> (column -> value), walking the chains
  std::map<int, std::map<int, double>> chains(int nrows) {
    std::map<int, std::map<int, double>> m;
    const auto& l = linked_list;
    for (int i = 1; i <= nrows; ++i) {
      int last = 0;
      for (int32_t e = l.ifirst(i); e > 0; e = l.inext(e)) {
        EXPECT_GT(l.ivcol(e), last) << "row " << i << " not ascending";
        last = l.ivcol(e);
        m[i][l.ivcol(e)] = l.zhz.size() ? l.zhz(e) : 0.0;
      }
    }
    return m;
  }
  void add(int row, std::vector<int32_t> c, std::vector<double> v, bool add_mode = true) {
    bool err = true;
    lnkzhz(row, static_cast<int32_t>(c.size()), c.data(), v.data(), add_mode, err);
    EXPECT_FALSE(err);
  }
};

TEST_F(LnkTest, InsertionModesAndNoOps) {
  alloc_lnklst(4, 10, true);
  bool err = true;
  lnkzhz(2, 0, nullptr, nullptr, true, err);  // n = 0
  EXPECT_FALSE(err);
  const int32_t c1 = 1;
  const double v1 = 5;
  lnkzhz(0, 1, &c1, &v1, true, err);  // row 0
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
  alloc_lnklst(3, 3, false);
  linked_list.lnktxt = padto("NRMInv Count", 12);
  std::vector<int32_t> c = {1, 2, 3};
  bool err = true;
  lnkzhz(3, 3, c.data(), nullptr, false, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(linked_list.nrczhz, 3);
  const int32_t one = 1;
  lnkzhz(2, 1, &one, nullptr, false, err);
  EXPECT_TRUE(err);
  EXPECT_EQ(linked_list.nrczhz, 3);
  EXPECT_NE(errorlines.errl(1).find("allocated array not BIG enough"), std::string::npos);
  EXPECT_NE(errorlines.errl(2).find("NRMInv"), std::string::npos);
  // in add mode the builders stop with the message
  alloc_lnklst(3, 1, true);
  const double v = 1;
  lnkzhz_add(1, 1, &one, &v);
  EXPECT_STOP(lnkzhz_add(2, 1, &one, &v), "allocated array not BIG enough");
}

TEST_F(LnkTest, ProgressOnlyForNewElements) {
  alloc_lnklst(3, 10, true);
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
  alloc_lnklst(n, 2000, true);
  for (int t = 0; t < 400; ++t) {
    const int r = std::uniform_int_distribution<int>(1, n)(rng);
    if (r % 7 == 0) continue;  // rows left empty
    const int c = std::uniform_int_distribution<int>(1, r)(rng);
    const double v = t + 0.25;
    add(r, {c}, {v});
    want[r][c] += v;
  }
  const int32_t m = linked_list.nrczhz;
  compress_lnklst(n);
  const auto& l = linked_list;
  EXPECT_EQ(l.ifirst(1), 1);
  EXPECT_EQ(l.ifirst(n + 1), m + 1);
  for (int i = 1; i <= n; ++i) {
    std::map<int, double> got;
    int last = 0;
    for (int32_t e = l.ifirst(i); e < l.ifirst(i + 1); ++e) {
      EXPECT_GT(l.ivcol(e), last);
      last = l.ivcol(e);
      got[l.ivcol(e)] = l.zhz(e);
    }
    EXPECT_EQ(got, want[i]) << "row " << i;
  }
}

}  // namespace
}  // namespace tvn::test
