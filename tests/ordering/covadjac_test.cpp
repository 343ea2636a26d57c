// The pattern the covariance structures give the adjacency structure,
// against the elements the relationship part of the assembly adds: the NRM
// inverse, the H-inverse (NRM inverse and the block of the genotyped
// animals), identity structures, and the diagonal mode.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <numeric>
#include <set>
#include <utility>

#include "common/filenames.h"
#include "common/geninverse.h"
#include "common/recfile.h"
#include "common/linked_list.h"
#include "common/mudmap.h"
#include "common/singlestep.h"
#include "common/ssplines.h"
#include "common/tryme.h"
#include "ordering/ordering.h"
#include "recode/recode.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {
namespace {

using pair_set = std::set<std::pair<int32_t, int32_t>>;

const Dense Ainv = {{2.0, -1.0, 0.0, 0.5}, {-1.0, 3.0, -1.0, 0.0}, {0.0, -1.0, 2.5, -0.5}, {0.5, 0.0, -0.5, 1.5}};
const Dense S2 = {{2.0, 0.5}, {0.5, 3.0}};

class CovAdjacTest : public MmeBuildTest {
 protected:
  // One random effect of option code with q coefficients on 4 levels,
  // equations 1..4q, each its own full-rank number and row.
  void effect(const std::string& code, int32_t q) {
    numbers.krand = 1;
    numbers.mfit = q;
    auto& m = model;
    m.krfit.alloc_b(Bounds{0, 1});
    m.kovrnd.alloc(1);
    m.diagonal.alloc_b(Bounds{0, 1});
    m.krandom.alloc_b(Bounds{0, 1});
    m.semiprnd.alloc(1);
    m.semipno.alloc(1);
    effect_arrays(1);
    randomvars.sigs.alloc(q, q, 1);
    m.kovrnd(1) = code;
    m.krfit(1) = q;
    m.krandom(1) = "animal";
    effect_levels(1, 4, 0);
    for (int32_t t = 1; t <= q; ++t)
      for (int32_t s = 1; s <= q; ++s) randomvars.sigs(s, t, 1) = q == 2 ? S2(t, s) : 1.0;
    std::vector<int32_t> ids(static_cast<size_t>(4 * q));
    std::iota(ids.begin(), ids.end(), 1);
    equations(ids);
    orders.jeq = orders.ieqnew;
    n_ = 4 * q;
  }
  // The genotyped animals 2 and 3 and a phantom group 4, their add-on block in core.
  static void genotyped() {
    auto& ss = singlestep;
    ss.nanim22 = 3;
    ss.itvec.alloc(4);
    ss.ieqkk.alloc(4);
    ss.jeqkk.alloc(3);
    const int32_t type[] = {1, 2, 2, 9};
    for (int32_t a = 1; a <= 4; ++a) {
      ss.itvec(a) = type[a - 1];
      ss.ieqkk(a) = a - 1;
    }
    ss.jeqkk(1) = 2;
    ss.jeqkk(2) = 3;
    ss.h22_incore = true;
    ss.h22add.alloc(3, 3);
    const Dense H22 = {{0.7, 0.0, 0.0}, {-0.2, 0.9, 0.0}, {0.1, 0.3, 0.6}};
    for (int32_t g = 1; g <= 3; ++g)
      for (int32_t h = 1; h <= g; ++h) ss.h22add(g, h) = H22(g, h);
  }
  // The pattern of the covariance structure alone, both triangles compressed.
  pair_set adjacency_of(bool true_ran, int64_t capacity = 1000) {
    numbers.nsrow = n_;
    alloc_lnklst(linked_list, n_ + 1, capacity, false);
    int32_t c = 0;
    covar2adjac(true_ran, 1, c);
    adjacency_rows(linked_list, n_);
    pair_set p;
    for (int32_t i = 1; i <= n_; ++i)
      for (int64_t k = linked_list.ifirst(i); k < linked_list.ifirst(i + 1); ++k)
        if (linked_list.ivcol(k) < i) p.insert({i, linked_list.ivcol(k)});
    return p;
  }
  // The off-diagonal elements the relationship part adds (non-zero values).
  pair_set assembled() {
    numbers.nsrow = n_ + 1;
    full_pattern(sparse, n_ + 1);
    sparse.dia.fill(0.0);
    sparse.xspars.fill(0.0);
    mmm_peds_muv();
    pair_set p;
    for (int32_t i = 2; i <= n_; ++i)
      for (int32_t j = 1; j < i; ++j)
        if (stored(sparse, i, j) != 0.0) p.insert({i, j});
    return p;
  }
  int32_t n_ = 0;
};

TEST_F(CovAdjacTest, NrmInversePatternIsWhatTheAssemblyAdds) {
  effect("NRM", 2);
  geninverse.nrmcore(1) = true;
  nrm_incore(1, Ainv);
  const pair_set adj = adjacency_of(false);
  EXPECT_EQ(adj, assembled());
  // levels 1-2, 1-4, 2-3, 3-4 linked: 4 blocks of 4 and 4 within-level pairs
  EXPECT_EQ(adj.size(), 4u * 4u + 4u);
  // a store of three elements grows as the pattern needs
  EXPECT_EQ(adjacency_of(false, 3), adj);
}

TEST_F(CovAdjacTest, HInverseGetsTheGenotypedBlockAsTheAssemblyDoes) {
  effect("HIN", 2);
  geninverse.nrmcore(1) = true;
  nrm_incore(1, Ainv);
  genotyped();
  const pair_set adj = adjacency_of(false);
  EXPECT_EQ(adj, assembled());
  // levels 2 and 4 are linked by the genotyped block only
  EXPECT_TRUE(adj.count({7, 3}) && adj.count({8, 4}));
}

TEST_F(CovAdjacTest, GeneralInverseInMemoryAndWithADenseBlockOnFile) {
  // zero elements of a general inverse link nothing, in the adjacency as in
  // the assembly, element by element ("GINOLD")
  tryme.gin_trynew = false;
  const Dense G = {{2.0, 0.0, -0.5, 0.0}, {0.0, 3.0, 0.0, 0.8}, {-0.5, 0.0, 2.0, 0.0}, {0.0, 0.8, 0.0, 4.0}};
  for (const bool dense : {true, false}) {
    SCOPED_TRACE(dense ? "dense copy" : "sparse copy");
    effect("GIN", 2);
    gin_incore(1, G, dense);
    const pair_set adj = adjacency_of(false);
    EXPECT_EQ(adj, assembled());
    EXPECT_EQ(adj.size(), 2u * 4u + 4u);  // levels 1-3 and 2-4
  }
  // levels 2 and 4 in the dense block of genotyped animals beside the file
  effect("GIN", 2);
  geninverse.gincore.alloc(1);
  geninverse.gincore(1) = false;
  {
    RecWriter w("animal.BIN");
    w.put(0.5);
    w.put(int32_t{1}, int32_t{1}, G(1, 1));
    w.put(int32_t{1}, int32_t{3}, G(3, 1));
    w.put(int32_t{3}, int32_t{3}, G(3, 3));
    w.close();
    RecWriter b("animal.BIN22");
    b.put(Chars{"LOWER", 5}, int32_t{1});
    b.put(int32_t{2});
    b.put(std::vector<int32_t>{2, 4});
    b.put(std::vector<double>{G(2, 2)});
    b.put(std::vector<double>{G(4, 2), G(4, 4)});
    b.close();
  }
  const pair_set adj = adjacency_of(false);
  EXPECT_EQ(adj, assembled());
  EXPECT_TRUE(adj.count({7, 3}) && adj.count({6, 1}) && !adj.count({3, 1}));
}

// The file of a general inverse (records first, second, value) with a dense
// block of genotyped animals (levels lev, "LOWER" or "UPPER" rows) of the
// matrix G.
void gin_files(const std::vector<std::array<int32_t, 2>>& recs, const std::vector<int32_t>& lev, bool upper,
               const Dense& G) {
  geninverse.gincore.alloc(1);
  geninverse.gincore(1) = false;
  RecWriter w("animal.BIN");
  w.put(0.5);
  for (const auto& r : recs) w.put(r[0], r[1], G(r[1], r[0]));
  w.close();
  RecWriter b("animal.BIN22");
  b.put(Chars{upper ? "UPPER" : "LOWER", 5}, int32_t{1});
  const int32_t n = static_cast<int32_t>(lev.size());
  b.put(n);
  b.put(lev);
  for (int32_t i = 0; i < n; ++i) {
    std::vector<double> row;
    for (int32_t j = upper ? i : 0; j < (upper ? n : i + 1); ++j)
      row.push_back(G(lev[i], lev[j]));
    b.put(row);
  }
  b.close();
}

// Rows at a time ("NRMNEW", "GINNEW": one store call per equation and row of
// the inverse) give the pattern of the element path, for every source; the
// path is chosen by the switch of its structure.
enum class Src { nrm_core, nrm_file, gin_sparse, gin_dense, gin_file_lower, gin_file_upper };
struct PathCase {
  const char* what;
  Src src;
};

// a general inverse without zeros in its lower triangle
const Dense Gfull = {{2.0, -0.3, -0.5, 0.2}, {-0.3, 3.0, 0.4, 0.8}, {-0.5, 0.4, 2.0, -0.1}, {0.2, 0.8, -0.1, 4.0}};

class RowsAtATime : public CovAdjacTest, public ::testing::WithParamInterface<PathCase> {
 protected:
  // the structure of the case's effect; true for an NRM inverse
  bool source(Src s) {
    switch (s) {
      case Src::nrm_core:
        geninverse.nrmcore(1) = true;
        nrm_incore(1, Ainv);
        return true;
      case Src::nrm_file:
        geninverse.nrmcore(1) = false;
        write_nrm_file(1, Ainv);
        return true;
      case Src::gin_sparse: gin_incore(1, Ainv, false); return false;
      case Src::gin_dense: gin_incore(1, Gfull, true); return false;
      // a row's columns not ascending in the file: its run splits at the descent
      case Src::gin_file_lower: gin_files({{1, 1}, {3, 1}, {1, 3}, {3, 3}}, {2, 4}, false, Gfull); return false;
      case Src::gin_file_upper: gin_files({{1, 1}, {3, 1}, {3, 3}}, {1, 2, 4}, true, Gfull); return false;
    }
    return false;
  }
};

TEST_P(RowsAtATime, GiveThePatternOfTheElementPath) {
  const PathCase& c = GetParam();
  options.batchrun = true;
  const bool nrm = c.src == Src::nrm_core || c.src == Src::nrm_file;
  for (const bool diag : {false, true}) {
    SCOPED_TRACE(diag ? "diagonal mode" : "full blocks");
    pair_set got[2];
    for (const bool rows : {false, true}) {
      effect(nrm ? "NRM" : "GIN", 2);
      model.diagonal(1) = diag;
      source(c.src);
      (nrm ? tryme.nrm_trynew : tryme.gin_trynew) = rows;
      got[rows] = adjacency_of(true);
    }
    EXPECT_EQ(got[1], got[0]);
    EXPECT_FALSE(got[0].empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, RowsAtATime,
                         ::testing::Values(PathCase{"NrmInCore", Src::nrm_core}, PathCase{"NrmOnFile", Src::nrm_file},
                                           PathCase{"GinSparseCopy", Src::gin_sparse},
                                           PathCase{"GinDenseCopy", Src::gin_dense},
                                           PathCase{"GinFileLowerBlock", Src::gin_file_lower},
                                           PathCase{"GinFileUpperBlock", Src::gin_file_upper}),
                         [](const auto& i) { return std::string(i.param.what); });

// The dense copy in memory links every level pair rows at a time, without a
// look at its values: a zero links what the element path leaves out.
TEST_F(CovAdjacTest, DenseCopyRowsAtATimeLinkEveryLevelPair) {
  const Dense G = {{2.0, 0.0, -0.5, 0.0}, {0.0, 3.0, 0.0, 0.8}, {-0.5, 0.0, 2.0, 0.0}, {0.0, 0.8, 0.0, 4.0}};
  effect("GIN", 2);
  gin_incore(1, G, true);
  tryme.gin_trynew = true;
  EXPECT_EQ(adjacency_of(false).size(), 8u * 7u / 2u);  // all pairs of the 8 equations
}

// Levels of the dense block out of order: a note, rows at a time switched off
// for general inverses, and the pattern of ascending levels.
TEST_F(CovAdjacTest, DenseBlockOutOfOrderTakesTheElementPath) {
  options.batchrun = true;
  effect("GIN", 2);
  gin_files({{1, 1}, {3, 3}}, {2, 4}, false, Gfull);
  tryme.gin_trynew = true;
  const pair_set ascending = adjacency_of(false);
  EXPECT_TRUE(tryme.gin_trynew);
  effect("GIN", 2);
  gin_files({{1, 1}, {3, 3}}, {4, 2}, false, Gfull);
  EXPECT_EQ(adjacency_of(false), ascending);
  EXPECT_FALSE(tryme.gin_trynew);
  EXPECT_TRUE(ascending.count({8, 4}) && ascending.count({7, 3}));  // levels 2 and 4 linked
}

// A penalised spline fitted for two traits: its coefficient pairs across
// the traits, as the assembly adds them (the second-difference penalty
// links every pair of its three coefficients).
TEST_F(CovAdjacTest, SplineCoefficientsAsTheAssemblyAddsThem) {
  const Dense K = {{1.0, -2.0, 1.0}, {-2.0, 4.0, -2.0}, {1.0, -2.0, 1.0}};
  effect("XXX", 2);
  two_trait_spline(1, 0.0, K);
  const pair_set adj = adjacency_of(false);
  EXPECT_EQ(adj, assembled());
  EXPECT_EQ(adj.size(), 6u * 5u / 2u);  // equations 2-4 and 6-8
}

TEST_F(CovAdjacTest, IdentityAndDiagonalModes) {
  // identity: the within-level blocks, or nothing with one coefficient
  effect("IDE", 2);
  pair_set adj = adjacency_of(false);
  EXPECT_EQ(adj, (pair_set{{2, 1}, {4, 3}, {6, 5}, {8, 7}}));
  EXPECT_EQ(adj, assembled());
  model.diagonal(1) = true;
  EXPECT_TRUE(adjacency_of(true).empty());
  effect("IDE", 1);
  EXPECT_TRUE(adjacency_of(false).empty());
  // a diagonal covariance matrix followed exactly: coefficient t with t only
  effect("NRM", 2);
  geninverse.nrmcore(1) = true;
  nrm_incore(1, Ainv);
  model.diagonal(1) = true;
  adj = adjacency_of(true);
  EXPECT_EQ(adj, assembled());
  EXPECT_EQ(adj.size(), 4u * 2u);
  // not followed: the full blocks, a superset of what is added
  const pair_set full = adjacency_of(false);
  EXPECT_EQ(full.size(), 4u * 4u + 4u);
  for (const auto& p : adj) EXPECT_TRUE(full.count(p));
}

}  // namespace
}  // namespace tvn::test
