// The adjacency structure: conversion of the linked lower triangle into
// compressed rows of both triangles, the file "adjacency.bin" and the two
// builds that read it, and the dense equations of a fixed effect.
#include <omp.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/denseadjac.h"
#include "common/filenames.h"
#include "common/levels.h"
#include "common/linked_list.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/orders.h"
#include "common/recfile.h"
#include "common/sparse.h"
#include "ordering/ordering.h"
#include "ordering/work.h"
#include "relinv/relinv.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

class AdjacencyTest : public TvnTest {
 protected:
  // a store of nsrow rows holding the lower pairs (row, column), columns
  // ascending per row as the builds enter them
  void fill_store(int32_t nsrow, const std::map<int32_t, std::set<int32_t>>& rows, int32_t capacity) {
    alloc_lnklst(linked_list, nsrow + 1, capacity, false);
    for (const auto& [i, cols] : rows) {
      std::vector<int32_t> c(cols.begin(), cols.end());
      bool err = true;
      lnkzhz(linked_list, i, static_cast<int32_t>(c.size()), c.data(), nullptr, false, err);
      ASSERT_FALSE(err);
    }
  }
  // row i of the compressed structure
  std::vector<int32_t> row(int32_t i) const {
    const auto& l = linked_list;
    return std::vector<int32_t>(l.ivcol.begin() + (l.ifirst(i) - 1), l.ivcol.begin() + (l.ifirst(i + 1) - 1));
  }
  // the chains of the linked form
  std::map<int32_t, std::vector<int32_t>> chains(int32_t nrows) const {
    std::map<int32_t, std::vector<int32_t>> m;
    const auto& l = linked_list;
    for (int32_t i = 1; i <= nrows; ++i)
      for (int64_t e = l.ifirst(i); e > 0; e = l.inext(e)) m[i].push_back(l.ivcol(e));
    return m;
  }
  // Lower pairs of n rows, each row with per_row draws of a column below it.
  static std::map<int32_t, std::set<int32_t>> random_lower(int32_t n, int per_row, uint32_t seed) {
    std::mt19937 rng(seed);
    std::map<int32_t, std::set<int32_t>> lower;
    for (int32_t i = 2; i <= n; ++i)
      for (int m = 0; m < per_row; ++m) lower[i].insert(1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(i - 1)));
    return lower;
  }
  // The first build of n rows as the driver makes it, from "adjacency.bin"
  // written from the lower pairs (store of the given capacity), right-hand
  // sides at rows first, then j + 1 + j % step on.
  void first_build_from_file(int32_t n, const std::map<int32_t, std::set<int32_t>>& lower, int32_t capacity,
                             int32_t first, int32_t step) {
    restart();
    dimensions(n);
    fill_store(n, lower, capacity);
    sparse.llxrhs.alloc(n, 1);
    for (int32_t j = first; j <= n; j += 1 + j % step) sparse.llxrhs(j, 1) = 1;
    write_adjacency();
    linked_list = linked_list_t{};
    linked_list.ifirst.alloc(n + 2);
    orders.ivperm.alloc(n + 1);
    orders.invprm.alloc(n + 1);
    mmequations.nomit = 1;
    adjacency(n, capacity, true, true, false, false, true);
  }
  void dimensions(int32_t nsrow) {
    numbers.nq = 2;
    numbers.nsrow = nsrow;
    numbers.nrankx = 3;
    numbers.lim1 = 1;
    numbers.krand = 1;
    mmequations.neqns = nsrow;
    mmequations.neq_fix = 3;
    mmequations.neq_rnd = nsrow - 4;
    mmequations.neq_cov = 1;
  }
};

TEST_F(AdjacencyTest, ConversionListsBothTrianglesWithoutDiagonals) {
  std::mt19937 rng(2);
  for (const int32_t nsrow : {1, 5, 40, 200}) {
    SCOPED_TRACE(nsrow);
    std::map<int32_t, std::set<int32_t>> lower;
    std::set<std::pair<int32_t, int32_t>> pairs;
    for (int32_t i = 1; i <= nsrow; ++i)
      for (int32_t j = 1; j <= i; ++j)
        if (std::uniform_real_distribution<double>(0, 1)(rng) < (j == i ? 0.2 : 0.1)) {
          lower[i].insert(j);  // j == i: a row listed as its own column
          if (j < i) pairs.insert({i, j});
        }
    int32_t entries = 0;
    for (const auto& [i, c] : lower) entries += static_cast<int32_t>(c.size());
    fill_store(nsrow, lower, std::max(entries, 1));  // no spare room at all
    adjacency_rows(linked_list, nsrow);
    const auto& l = linked_list;
    const int32_t nz = static_cast<int32_t>(pairs.size());
    EXPECT_EQ(l.nrczhz, nz);
    EXPECT_EQ(l.ifirst(nsrow + 1), 2 * nz + 1);
    EXPECT_GE(l.ivcol.size(), 2 * nz + 2 * nsrow);
    EXPECT_FALSE(l.inext.allocated());
    for (int32_t i = 1; i <= nsrow; ++i) {
      std::vector<int32_t> want;
      for (int32_t j = 1; j <= nsrow; ++j)
        if (pairs.count({std::max(i, j), std::min(i, j)})) want.push_back(j);
      EXPECT_EQ(row(i), want) << "row " << i;
    }
  }
}

TEST_F(AdjacencyTest, AnEmptyPatternAndADamagedStore) {
  fill_store(4, {}, 3);
  adjacency_rows(linked_list, 4);
  for (int32_t i = 1; i <= 5; ++i) EXPECT_EQ(linked_list.ifirst(i), 1);
  EXPECT_GE(linked_list.ivcol.size(), 8);
  // an element count beyond the arrays
  fill_store(4, {{3, {1, 2}}}, 4);
  linked_list.nrczhz = 9;
  EXPECT_STOP(adjacency_rows(linked_list, 4), "9 elements in arrays of 4");
  // a column above its row
  fill_store(4, {{3, {1, 2}}}, 4);
  linked_list.ivcol(2) = 4;
  EXPECT_STOP(adjacency_rows(linked_list, 4), "row 3 holds column 4");
}

// A store of many rows (diagonal entries among them) converted by teams of
// several sizes: each row its columns, then the rows below that list it.
TEST_F(AdjacencyTest, ConversionByTheTeamIsTheSameAtAnyThreadCount) {
  const int32_t nsrow = 20000;
  std::mt19937 rng(11);
  std::map<int32_t, std::set<int32_t>> lower;
  std::vector<std::set<int32_t>> want(nsrow + 1);
  for (int32_t i = 2; i <= nsrow; ++i) {
    const int32_t k = static_cast<int32_t>(rng() % 6);
    for (int32_t m = 0; m < k; ++m) {
      // mostly near the row, some far below, a few the row itself
      const int32_t j = m == 0 && rng() % 50 == 0 ? i
                        : rng() % 4 == 0        ? 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(i))
                                                : std::max(1, i - 1 - static_cast<int32_t>(rng() % 40));
      lower[i].insert(j);
      if (j < i) {
        want[static_cast<size_t>(i)].insert(j);
        want[static_cast<size_t>(j)].insert(i);
      }
    }
  }
  int64_t pairs = 0;
  for (int32_t i = 1; i <= nsrow; ++i)
    for (const int32_t j : want[static_cast<size_t>(i)]) pairs += j < i;
  std::vector<std::vector<int32_t>> first;
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    // rows entered in a scrambled order: slots follow no row order
    std::vector<std::pair<int32_t, std::set<int32_t>>> rows(lower.begin(), lower.end());
    std::shuffle(rows.begin(), rows.end(), rng);
    alloc_lnklst(linked_list, nsrow + 1, 200000, false);
    for (const auto& [i, cols] : rows) {
      std::vector<int32_t> c(cols.begin(), cols.end());
      bool err = true;
      lnkzhz(linked_list, i, static_cast<int32_t>(c.size()), c.data(), nullptr, false, err);
      ASSERT_FALSE(err);
    }
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    adjacency_rows(linked_list, nsrow);
    omp_set_num_threads(before);
    EXPECT_EQ(linked_list.nrczhz, pairs);
    EXPECT_EQ(linked_list.ifirst(nsrow + 1), 2 * pairs + 1);
    EXPECT_EQ(linked_list.ivcol.size(), 200000);
    std::vector<std::vector<int32_t>> got;
    for (int32_t i = 1; i <= nsrow; ++i) {
      got.push_back(row(i));
      const auto& w = want[static_cast<size_t>(i)];
      ASSERT_EQ(got.back(), std::vector<int32_t>(w.begin(), w.end())) << "row " << i;
    }
    if (first.empty()) first = got;
    EXPECT_EQ(got, first);
  }
}

TEST_F(AdjacencyTest, FileRoundTripInChunksOfOneHundredThousand) {
  for (const int32_t nz : {0, 5, 100000, 100001}) {
    SCOPED_TRACE(nz);
    // rows 2.. hold column 1; a few more pairs in the small case
    const int32_t nsrow = std::max(nz + 1, 8);
    std::map<int32_t, std::set<int32_t>> lower;
    for (int32_t i = 2; i <= nz + 1; ++i) lower[i].insert(1);
    if (nz == 5) lower = {{3, {1, 2}}, {5, {4}}, {6, {2, 5}}};
    dimensions(nsrow);
    fill_store(nsrow, lower, nz + 2 * nsrow);
    sparse.llxrhs.alloc(nsrow, 1);
    for (int32_t j = 1; j <= nsrow; j += 3) sparse.llxrhs(j, 1) = 1;
    const auto before = chains(nsrow);
    const auto flags = sparse.llxrhs.vec();
    write_adjacency();
    {
      RecReader r(filenames.adjacfile);
      int32_t records = 0;
      std::vector<size_t> last;
      while (r.next()) {
        ++records;
        if (records >= 5) last.push_back(r.left() / 4);
      }
      const size_t nchunk = static_cast<size_t>((nz + 99999) / 100000);
      // the chunks, then the fingerprint of the problem (one 64-bit word)
      EXPECT_EQ(records, 4 + 2 * static_cast<int32_t>(nchunk) + 1);
      if (nz == 100001) {
        EXPECT_EQ(last, (std::vector<size_t>{100000, 1, 100000, 1, 2}));
      }
    }
    // a fresh store of the same shape reads it back
    linked_list.ifirst.fill(0);
    linked_list.inext.clear();
    linked_list.ivcol.fill(-1);
    linked_list.nrczhz = 0;
    sparse.llxrhs.clear();
    mmequations.neq_rnd += 7;  // not compared
    bool found = false;
    find_adjacency(false, found);
    ASSERT_TRUE(found);
    EXPECT_EQ(linked_list.nrczhz, nz);
    EXPECT_EQ(chains(nsrow), before);
    EXPECT_EQ(linked_list.inext.size(), 3 * nsrow + nz);
    EXPECT_EQ(sparse.llxrhs.vec(), flags);
  }
}

TEST_F(AdjacencyTest, AFileThatDoesNotFitIsPassedOverAndNothingIsKept) {
  dimensions(7);
  fill_store(7, {{3, {1, 2}}, {7, {1, 6}}}, 20);
  sparse.llxrhs.alloc(7, 1);
  write_adjacency();
  const std::string whole = read_file(filenames.adjacfile);
  auto attempt = [&](bool second) {
    linked_list.inext.clear();
    sparse.llxrhs.clear();
    bool found = true;
    find_adjacency(second, found);
    if (!found) {
      EXPECT_FALSE(linked_list.inext.allocated());
      EXPECT_FALSE(sparse.llxrhs.allocated());
    }
    return found;
  };
  EXPECT_TRUE(attempt(false));
  numbers.nsrow = 8;  // the second build: one row more than the file
  EXPECT_TRUE(attempt(true));
  EXPECT_FALSE(attempt(false));
  numbers.nsrow = 7;
  EXPECT_FALSE(attempt(true));
  numbers.nq = 3;
  EXPECT_FALSE(attempt(false));
  numbers.nq = 2;
  // a count above the column array the caller holds
  linked_list.ivcol.alloc(3);
  EXPECT_FALSE(attempt(false));
  linked_list.ivcol.alloc(20);
  // cut short, a row head record shorter than the heads now held, a
  // link out of range
  write_file(filenames.adjacfile, whole.substr(0, whole.size() - 3));
  EXPECT_FALSE(attempt(false));
  write_file(filenames.adjacfile, whole);
  linked_list.ifirst.alloc(12);
  EXPECT_FALSE(attempt(false));
  linked_list.ifirst.alloc(9);
  std::string bad = whole;
  bad[bad.size() - 4 - 4 * 4 - 8 - 4] = 77;  // last link record, first link
  write_file(filenames.adjacfile, bad);
  EXPECT_FALSE(attempt(false));
  EXPECT_EQ(screen_text(), "");
}

// The two builds of one ordering: the first reads the file, the second
// reads it again, appends the right-hand-side row to the order and adds
// its pairs.
TEST_F(AdjacencyTest, BuildsReadTheFileAndAddTheRightHandSideRow) {
  dimensions(6);
  fill_store(6, {{2, {1}}, {4, {2, 3}}, {6, {5}}}, 30);
  sparse.llxrhs.alloc(6, 1);
  for (const int32_t j : {1, 4, 5}) sparse.llxrhs(j, 1) = 1;
  write_adjacency();
  linked_list = linked_list_t{};
  linked_list.ifirst.alloc(8);
  orders.ivperm.alloc(7);
  orders.invprm.alloc(7);
  mmequations.nomit = 1;
  adjacency(6, 30, true, true, false, false, true);
  EXPECT_EQ(row(4), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(row(2), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(linked_list.nrczhz, 4);
  EXPECT_NE(screen_text().find(" adjact ivcol"), std::string::npos);
  // the ordering destroys the structure; the second build brings it back
  linked_list.ivcol.fill(0);
  for (int32_t k = 1; k <= 6; ++k) orders.ivperm(k) = orders.invprm(k) = 7 - k;
  int64_t maxel = 30;
  adjacency2(maxel, true, false, true);
  EXPECT_EQ(numbers.nsrow, 7);
  EXPECT_EQ(orders.ivperm(7), 7);
  EXPECT_EQ(orders.invprm(7), 7);
  EXPECT_EQ(row(7), (std::vector<int32_t>{1, 4, 5}));
  EXPECT_EQ(row(4), (std::vector<int32_t>{2, 3, 7}));
  EXPECT_EQ(linked_list.nrczhz, 7);
  EXPECT_NE(screen_text().find(padto(" Elements in MMM - after RHS ", 35) + fmt_i(7, 14)), std::string::npos)
      << screen_text();
  EXPECT_FALSE(sparse.llxrhs.allocated());
  // skip: only the order is extended
  numbers.nsrow = 6;
  adjacency2(maxel, false, true, true);
  EXPECT_EQ(numbers.nsrow, 7);
}

// The second build on the structure the first left (as METIS leaves it),
// or on the one put back from the first build's copy where the ordering
// overwrote it (GENMMD, AMD): the right-hand-side row added in the store
// gives what the build from the file gives, row by row, with its sizes and
// lines.
TEST_F(AdjacencyTest, SecondBuildOnTheKeptStructureIsTheBuildFromTheFile) {
  const int32_t n = 3000;
  const std::map<int32_t, std::set<int32_t>> lower = random_lower(n, 3, 5);
  struct result {
    std::vector<std::vector<int32_t>> rows;
    int64_t nz, size, lmxcol;
    std::string screen;
  };
  const auto run = [&](bool overwrite, int64_t copy) {
    const int64_t saved = ordering_detail::kept_structure_max;
    ordering_detail::kept_structure_max = copy;
    first_build_from_file(n, lower, 12000, 1, 7);
    // an ordering that overwrites the structure (GENMMD, AMD) or leaves it
    if (overwrite) linked_list.ivcol(5) += 1;
    clear_screen();
    int64_t maxel = 12000;
    adjacency2(maxel, true, false, true);
    result r{{}, linked_list.nrczhz, linked_list.ivcol.size(), linked_list.lmxcol, screen_text()};
    for (int32_t i = 1; i <= n + 1; ++i) r.rows.push_back(row(i));
    EXPECT_FALSE(sparse.llxrhs.allocated());
    EXPECT_FALSE(linked_list.inext.allocated());
    ordering_detail::kept_structure_max = saved;
    return r;
  };
  // the structure left as it was; overwritten and read back from the file;
  // overwritten and put back from the copy of the first build
  const result kept = run(false, 0), file = run(true, 0), copy = run(true, int64_t{1} << 23);
  for (const result* r : {&file, &copy}) {
    EXPECT_EQ(kept.rows, r->rows);
    EXPECT_EQ(kept.nz, r->nz);
    EXPECT_EQ(kept.size, r->size);
    EXPECT_EQ(kept.lmxcol, r->lmxcol);
    EXPECT_EQ(kept.screen, r->screen);
  }
  EXPECT_NE(kept.screen.find(" Elements in MMM - after RHS"), std::string::npos);
  EXPECT_EQ(kept.rows[static_cast<size_t>(n)].front(), 1);
}

// The right-hand-side row added to the kept structure by the team: at 2, 4,
// 8 and 15 threads the rows, pointers and sizes of one thread, which are
// those of the build from the file.
class AdjacencyRhsStress : public AdjacencyTest {};

TEST_F(AdjacencyRhsStress, RightHandSideRowOnTheKeptStructureAtAnyThreadCount) {
  const int32_t n = 70000;
  const std::map<int32_t, std::set<int32_t>> lower = random_lower(n, 2, 9);
  struct result {
    std::vector<int64_t> heads;
    std::vector<int32_t> cols;
    int64_t nz, size, lmxcol;
  };
  const auto run = [&](int threads, bool from_file) {
    const int64_t saved = ordering_detail::kept_structure_max;
    if (from_file) ordering_detail::kept_structure_max = 0;
    first_build_from_file(n, lower, 4 * n, 3, 5);
    if (from_file) linked_list.ivcol(5) += 1;  // overwritten, no copy: read back
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    int64_t maxel = 4 * n;
    adjacency2(maxel, false, false, true);
    omp_set_num_threads(before);
    ordering_detail::kept_structure_max = saved;
    const auto& l = linked_list;
    result r{{l.ifirst.begin(), l.ifirst.begin() + n + 2},
             {l.ivcol.begin(), l.ivcol.begin() + (l.ifirst(n + 2) - 1)},
             l.nrczhz,
             l.ivcol.size(),
             l.lmxcol};
    return r;
  };
  const result file = run(1, true), one = run(1, false);
  EXPECT_EQ(one.heads, file.heads);
  EXPECT_EQ(one.cols, file.cols);
  EXPECT_EQ(one.nz, file.nz);
  EXPECT_EQ(one.size, file.size);
  EXPECT_EQ(one.lmxcol, file.lmxcol);
  for (const int threads : {2, 4, 8, 15}) {
    SCOPED_TRACE(threads);
    const result r = run(threads, false);
    EXPECT_EQ(r.heads, one.heads);
    EXPECT_EQ(r.cols, one.cols);
    EXPECT_EQ(r.nz, one.nz);
    EXPECT_EQ(r.size, one.size);
  }
}

TEST_F(AdjacencyTest, DenseEquationsOfAFixedEffectInEveryTrait) {
  numbers.nq = 2;
  numbers.nfix.alloc(2);
  numbers.nfix.fill(2);
  model.fixed.alloc(2, 2);
  model.fixed(1, 1) = "herd";
  model.fixed(2, 1) = "Sex";
  model.fixed(1, 2) = "Sex   ";
  model.fixed(2, 2) = "herd";
  levels.fx_nlev.alloc(2, 2);
  levels.fx_nlev(2, 1) = 2;
  levels.fx_nlev(1, 2) = 3;
  levels.fx_nlev(1, 1) = levels.fx_nlev(2, 2) = 5;
  mudmap.fx_start.alloc(2, 2);
  mudmap.fx_start(2, 1) = 5;
  mudmap.fx_start(1, 2) = 10;
  orders.jeq.alloc(20);
  for (int32_t e = 1; e <= 20; ++e) orders.jeq(e) = e == 12 ? 0 : e;  // one level zeroed out
  denseadjac.dense_adjacency = true;
  denseadjac.dense_name = "Sex";
  int32_t ndense = 1;
  set_dense_nos(20, ndense);
  EXPECT_EQ(ndense, 5);
  EXPECT_EQ(denseadjac.idense_nos.vec(), (std::vector<int32_t>{-20, 6, 7, 11, 13, 0}));
  EXPECT_EQ(denseadjac.idense_seq(13), 5);
  EXPECT_EQ(denseadjac.idense_seq(12), 0);
  EXPECT_NE(screen_text().find(" Adjacency: Dense equations           5"), std::string::npos) << screen_text();
  // no levels: the dense marking is off
  denseadjac.dense_name = "Age";
  set_dense_nos(20, ndense);
  EXPECT_FALSE(denseadjac.dense_adjacency);
}

}  // namespace
}  // namespace tvn::test
