// The linked-list equations: the edge cases of the store (look-up in either
// order, insertion order, a compressed miss, the growth of the lists, the
// column sort, the merge of a row), the capacity estimate, the stop of a
// values pass that misses an element, and the genetic-group block in its
// three regimes.
#include <algorithm>
#include <functional>
#include <numeric>
#include <vector>

#include "common/geneticgroups.h"
#include "common/mmequations.h"
#include "common/orders.h"
#include "common/recfile.h"
#include "support/mme_builders.h"

namespace tvn::test {
namespace {

// An empty store of n rows whose lists hold `cap` elements at first.
px_lnklst_t store(int32_t n, int64_t cap = 1024, int64_t bound = 1 << 20) {
  px_lnklst_t L;
  L.jfirst.alloc(n + 1);
  L.jfirst.fill(0);
  L.jvcol.alloc(cap);
  L.jnext.alloc(cap);
  L.lmxcol = bound;
  L.zdia.alloc(n);
  return L;
}
// The columns of row r by its links.
std::vector<int32_t> chain(const px_lnklst_t& L, int32_t r) {
  std::vector<int32_t> c;
  for (int64_t p = L.jfirst(r); p > 0; p = L.jnext(p)) c.push_back(L.jvcol(p));
  return c;
}
void compact(px_lnklst_t& L, int32_t n) {
  sort_lnklst(L, n);
  shrink_lnklst(L);
  L.zhz.alloc(std::max<int64_t>(L.nrczhz, 1));
}

class LnkListTest : public TvnTest {};

// The one random effect 1 with q coefficients per level, its equations
// 1..neq in their own order.
void one_effect(int32_t q, int32_t neq) {
  numbers.krand = 1;
  model.krfit.alloc_b(Bounds{0, 1});
  model.krfit(1) = q;
  model.diagonal.alloc_b(Bounds{0, 1});
  mudmap.rn_start.alloc(1);
  orders.ieqnew.alloc(neq);
  std::iota(orders.ieqnew.begin(), orders.ieqnew.end(), 1);
}

struct StoreCase {
  const char* name;
  std::function<void(px_lnklst_t&)> check;
};

const StoreCase kStoreCases[] = {
    {"EitherOrderFindsOneElement",
     [](px_lnklst_t& L) {
       const int64_t p = lnkloc(5, 3, false, L);
       EXPECT_EQ(lnkloc(3, 5, false, L), p);
       EXPECT_EQ(L.nrczhz, 1);
       EXPECT_EQ(L.jvcol(p), 3);
       EXPECT_EQ(L.jfirst(5), p);  // in row 5
     }},
    {"NewElementsTakeTheNextSlotsAndLinkInColumnOrder",
     [](px_lnklst_t& L) {
       lnkloc(9, 1, false, L);
       lnkloc(9, 4, false, L);
       const int64_t k = L.nrczhz;
       EXPECT_EQ(lnkloc(8, 7, false, L), k + 1);
       EXPECT_EQ(lnkloc(8, 2, false, L), k + 2);
       EXPECT_EQ(lnkloc(8, 5, false, L), k + 3);
       int64_t p = L.jfirst(8);
       std::vector<int32_t> cols;
       for (; p > 0; p = L.jnext(p)) cols.push_back(L.jvcol(p));
       EXPECT_EQ(cols, (std::vector<int32_t>{2, 5, 7}));
     }},
    {"CompressedMissReturnsTheNullLinkAndInsertsNothing",
     [](px_lnklst_t& L) {
       lnkloc(6, 2, false, L);
       lnkloc(6, 4, false, L);
       sort_lnklst(L, 9);
       EXPECT_EQ(lnkloc(6, 3, true, L), 0);
       EXPECT_EQ(lnkloc(2, 6, true, L), 1);
       EXPECT_EQ(L.nrczhz, 2);
       EXPECT_EQ(L.jfirst(10), 3);
     }},
    {"ListsGrowBeyondTheirFirstSize",
     [](px_lnklst_t& L) {
       // 1024 slots at first: the structure of a full triangle of 60 rows needs 1770
       px_lnklst_t B = store(60);
       for (int32_t r = 60; r >= 2; --r)
         for (int32_t c = 1; c < r; ++c) lnkloc(r, c, false, B);
       EXPECT_EQ(B.nrczhz, 60 * 59 / 2);
       EXPECT_GE(B.jvcol.size(), B.nrczhz);
       sort_lnklst(B, 60);
       for (int32_t r = 1; r <= 60; ++r) {
         EXPECT_EQ(B.jfirst(r + 1) - B.jfirst(r), r - 1);
         for (int32_t c = 1; c < r; ++c) EXPECT_EQ(B.jvcol(B.jfirst(r) + c - 1), c);
       }
       (void)L;
     }},
    {"MergedRowInsertsTheMissingColumnsOnly",
     [](px_lnklst_t& L) {
       lnkloc(9, 4, false, L);
       const int32_t cols[] = {1, 4, 8};
       px_lnkzhz(9, 3, cols, nullptr, false, false, L);
       EXPECT_EQ(L.nrczhz, 3);
       EXPECT_EQ(chain(L, 9), (std::vector<int32_t>{1, 4, 8}));
       sort_lnklst(L, 9);
       L.zhz.alloc(3);
       const double v[] = {0.5, 1.5, 2.5};
       px_lnkzhz(9, 3, cols, v, true, true, L);
       px_lnkzhz(9, 3, cols, v, true, true, L);
       EXPECT_EQ(L.zhz(lnkloc(9, 8, true, L)), 5.0);
       EXPECT_EQ(L.zhz(lnkloc(9, 1, true, L)), 1.0);
     }},
};

class StoreCases : public LnkListTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StoreCases, Hold) {
  px_lnklst_t L = store(9);
  GetParam().check(L);
}

INSTANTIATE_TEST_SUITE_P(Lnk, StoreCases, ::testing::ValuesIn(kStoreCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(LnkListTest, ColumnSortMergesRepeatedEntriesAndSumsTheirValues) {
  int32_t n = 4;
  int32_t list[] = {4, 1, 4, 3};
  double vals[] = {10.0, 20.0, 0.5, 40.0};
  sort_iivec(n, true, list, vals);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::vector<int32_t>(list, list + 3), (std::vector<int32_t>{1, 3, 4}));
  EXPECT_EQ(std::vector<double>(vals, vals + 3), (std::vector<double>{20.0, 40.0, 10.5}));
  EXPECT_NE(screen_text().find("nn"), std::string::npos);
}

TEST_F(LnkListTest, ValuesPassThatMissesAnElementStops) {
  px_lnklst_t L = store(6);
  lnkloc(5, 2, false, L);
  compact(L, 6);
  Mat<double> S(1, 1);
  Mat<logical> M(1, 1);
  // every adder of the values pass stops on an element the structure lacks
  EXPECT_STOP(lnk_place(5, 3, true, L), "element (5,3) is not in the structure");
  const int32_t cols[] = {2, 4};
  const double v[] = {1.0, 2.0};
  EXPECT_STOP(px_lnkzhz(5, 2, cols, v, true, true, L), "element (5,4) is not in the structure");
  EXPECT_STOP(add_sparse(4, 1, true, 1.0, L), "element (4,1) is not in the structure");
  EXPECT_STOP(lnkloc(0, 1, false, L), "lnkloc row/col no");
}

TEST_F(LnkListTest, CapacityEstimates) {
  numbers.nq = 1;
  mmequations.neqns = 1000;
  int64_t m = 0;
  set_mzhz(m);
  EXPECT_EQ(m, 594000);  // 9 times 1 * 2 * (0 + 33 * 1000)
  options.solvitonly = true;
  set_mzhz(m);
  EXPECT_EQ(m, 25000);  // 1 * (0 + 25 * 1000), no "MaxNonZeros"
  write_file(dir() / "MaxNonZeros", "   4321\n");
  set_mzhz(m);
  EXPECT_EQ(m, 4321);
  EXPECT_NE(screen_text().find("MaxNonZeros read ="), std::string::npos);
  options.choosezhz = true;
  numbers.newczhz = 77;
  set_mzhz(m);
  EXPECT_EQ(m, 77);
}

// Two explicit groups (equations 101, 102) after 100 rest equations; a share
// of their 200 positions holds elements.
class GroupBlock : public LnkListTest {
 protected:
  static constexpr int32_t n = 102, g1 = 101, g2 = 102;
  void fill_block(double density) {
    auto& g = geneticgroups;
    g.nghg1 = g1;
    g.nghg2 = g2;
    g.ll91.alloc_b(Bounds{1, g1 - 1}, Bounds{g1, g2});
    g.qq91.alloc_b(Bounds{1, g1 - 1}, Bounds{g1, g2});
    orders.ieqnew.alloc(n);
    std::iota(orders.ieqnew.begin(), orders.ieqnew.end(), 1);
    const int32_t count = static_cast<int32_t>(std::lround(density * 200));
    for (int32_t k = 0; k < count; ++k) {
      const int32_t m = g1 + k % 2, j = 1 + (37 * (k / 2)) % 100;
      g.ll91(j, m) = true;
      g.qq91(j, m) = 1.0 + k;
      want_[{m, j}] = 1.0 + k;
    }
  }
  // Both passes of add991 into a store of the group rows alone.
  px_lnklst_t run() {
    px_lnklst_t L = store(n);
    add991(false, L);
    compact(L, n);
    add991(true, L);
    return L;
  }
  std::map<std::pair<int32_t, int32_t>, double> want_;
};

TEST_F(GroupBlock, DensityChoosesTheStoreTheListsOrTheDenseBlock) {
  for (bool hybrid : {false, true})
    for (double density : {0.02, 0.03, 0.85}) {
      restart();
      geneticgroups = geneticgroups_t{};
      want_.clear();
      options.s5step = hybrid;
      fill_block(density);
      px_lnklst_t L = run();
      const auto& g = geneticgroups;
      SCOPED_TRACE(testing::Message() << "hybrid " << hybrid << " density " << density);
      EXPECT_DOUBLE_EQ(g.prop91, static_cast<double>(want_.size()) / 200);
      const bool in_store = !hybrid || density <= 0.02;
      EXPECT_EQ(L.nrczhz, in_store ? static_cast<int64_t>(want_.size()) : 0);
      if (in_store) {
        for (const auto& [mj, v] : want_) EXPECT_EQ(L.zhz(lnkloc(mj.first, mj.second, true, L)), v);
        EXPECT_FALSE(g.qq91.allocated());
      } else if (density <= 0.8) {
        // separate lists, by rows and by columns
        ASSERT_EQ(g.nrc91, static_cast<int64_t>(want_.size()));
        EXPECT_EQ(g.qfirst(g2 + 1) - 1, g.nrc91);
        for (int32_t m = g1; m <= g2; ++m)
          for (int64_t p = g.qfirst(m); p < g.qfirst(m + 1); ++p)
            EXPECT_EQ(g.q91zhz(p), want_.at({m, g.qvcol(p)}));
        EXPECT_EQ(g.qfirst2(g1), g.nrc912 + 1);
        for (int32_t j = 1; j < g1; ++j)
          for (int64_t p = g.qfirst2(j); p < g.qfirst2(j + 1); ++p) {
            const int32_t m = g.qvcol2(p) + g1 - 1;
            EXPECT_EQ(g.q91zhz2(p), want_.at({m, j}));
            if (p > g.qfirst2(j)) {
              EXPECT_LT(g.qvcol2(p - 1), g.qvcol2(p));
            }
          }
      } else {
        // dense: the values pass returns at once, the block is kept
        EXPECT_FALSE(g.ggather);
        EXPECT_TRUE(g.qq91.allocated());
      }
    }
}

TEST_F(LnkListTest, RelationshipBlockOfLevelPairs) {
  // effect 1: two coefficients per level, levels 1..3 at equations 1..6;
  // S with a zero covariance, so its pair never enters
  one_effect(2, 6);
  Mat<double> S(2, 2);
  Mat<logical> M(2, 2);
  S(1, 1) = 2.0;
  S(2, 2) = 3.0;
  S(1, 2) = S(2, 1) = 0.5;
  for (int32_t i = 1; i <= 2; ++i)
    for (int32_t j = 1; j <= 2; ++j) M(i, j) = S(i, j) != 0.0;
  px_lnklst_t L = store(6);
  for (bool values : {false, true}) {
    lladd_block(2, 2, 1, 1.0, S, M, true, values, true, L);   // identity block of level 2
    lladd_block(3, 1, 1, -0.5, S, M, false, values, true, L);  // levels 3 and 1
    lladd_block(3, 3, 1, 4.0, S, M, false, values, false, L);  // diagonal values alone
    if (!values) compact(L, 6);
  }
  EXPECT_EQ(L.nrczhz, 1 + 4);
  EXPECT_EQ(L.zhz(lnkloc(4, 3, true, L)), 0.5);    // level 2: S(1,2)
  EXPECT_EQ(L.zhz(lnkloc(5, 1, true, L)), -1.0);   // -0.5 S(1,1)
  EXPECT_EQ(L.zhz(lnkloc(6, 1, true, L)), -0.25);  // -0.5 S(2,1)
  EXPECT_EQ(L.zhz(lnkloc(6, 2, true, L)), -1.5);
  EXPECT_EQ(lnkloc(6, 5, true, L), 0);  // level 3's own pair: not without off-diagonals
  EXPECT_EQ(L.zdia(3), 2.0);
  EXPECT_EQ(L.zdia(5), 8.0);
  EXPECT_EQ(L.zdia(6), 12.0);
}

TEST_F(LnkListTest, HybridSourcesKeepOnlyPairsOfGenotypedAnimalsOfTheGeneralInverseAndTheAddOn) {
  // animals 1..4 of types 1, 2, 1, 2 (running numbers 1, 1, 2, 2); effect 1
  // with one coefficient, its levels the running numbers (equations 1, 2);
  // the same four elements from the add-on file and the general inverse:
  // (2, 2) 0.5, (4, 2) -0.25, (2, 1) 0.7, (3, 3) 9
  one_effect(1, 2);
  levels.rn_nlev.alloc(1);
  levels.rn_nlev(1) = 4;
  auto& ss = singlestep;
  ss.nanim22 = 2;
  ss.kkstart = -1;
  ss.kkend = -9;
  ss.itvec.alloc(4);
  ss.ieqkk.alloc(4);
  for (int32_t a = 1; a <= 4; ++a) {
    ss.itvec(a) = a % 2 == 1 ? 1 : 2;
    ss.ieqkk(a) = (a + 1) / 2;
  }
  {
    RecWriter w(rtrim(filenames.h22addfile));  // (column, row, value)
    w.put(int32_t{2}, int32_t{2}, 0.5);
    w.put(int32_t{2}, int32_t{4}, -0.25);
    w.put(int32_t{1}, int32_t{2}, 0.7);
    w.put(int32_t{3}, int32_t{3}, 9.0);
    w.close();
  }
  auto& g = geninverse;
  g.gincore.alloc(1);
  g.gincore(1) = true;
  g.ginno_den.alloc(1);
  g.ginno_den(1) = 1;
  g.ggincore.alloc(10, 1);  // the upper triangle by rows
  g.ggincore.fill(0.0);
  g.ggincore(2, 1) = 0.7;    // (1, 2)
  g.ggincore(5, 1) = 0.5;    // (2, 2)
  g.ggincore(7, 1) = -0.25;  // (2, 4)
  g.ggincore(8, 1) = 9.0;    // (3, 3)
  Mat<double> S(1, 1);
  Mat<logical> M(1, 1);
  S(1, 1) = 1.0;
  M(1, 1) = true;
  using source_fn = void (*)(int32_t, const Mat<logical>&, const Mat<double>&, bool, bool, std::string_view);
  const auto build = [&](source_fn source) {
    px_lnklst = store(2);
    for (bool values : {false, true}) {
      source(1, M, S, values, true, "S5STEP");
      if (!values) compact(px_lnklst, 2);
    }
  };
  for (const source_fn source : {source_fn{hinv47}, source_fn{gin45}})
    for (const char* how : {"a22only", "allanis"}) {
      SCOPED_TRACE(how);
      mems.how_poly = how;
      build(source);
      const bool only = std::string(how) == "a22only";
      EXPECT_EQ(px_lnklst.zdia(1), only ? 0.5 : 1.2);
      EXPECT_EQ(px_lnklst.zdia(2), only ? 0.0 : 9.0);
      EXPECT_EQ(px_lnklst.zhz(lnkloc(2, 1, true, px_lnklst)), -0.25);
    }
  // the numerator relationship inverse keeps its pairs with non-genotyped
  // animals: (2, 1) 0.7 alone
  mems.how_poly = "a22only";
  pedigreelist.iranno.alloc(1);
  pedigreelist.iranno(1) = 1;
  pedigreelist.nannew.alloc(1);
  pedigreelist.nannew(1) = 4;
  g.nrmcore.alloc(1);
  g.nrmcore(1) = true;
  auto& a = nnrminverse;
  a.cor_ifirst.alloc(5, 1);
  a.cor_ivcol.alloc(1, 1);
  a.cor_zhz.alloc(1, 1);
  const int64_t first[] = {1, 1, 2, 2, 2};
  for (int32_t l = 1; l <= 5; ++l) a.cor_ifirst(l, 1) = first[l - 1];
  a.cor_ivcol(1, 1) = 1;
  a.cor_zhz(1, 1) = 0.7;
  build(nrm44);
  EXPECT_EQ(px_lnklst.zdia(1), 0.7);
}

}  // namespace
}  // namespace tvn::test
