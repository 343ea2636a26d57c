// Symbolic factorisation: known sizes and operation counts of small
// patterns, the pattern against elimination on a boolean matrix, the
// capacity stop, the operation-count file and "symbfact.bin".
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <omp.h>

#include "common/filenames.h"
#include "common/parameters.h"
#include "common/recfile.h"
#include "common/sparse.h"
#include "ordering/ordering.h"
#include "ordering/pattern_fixture.h"
#include "ordering/work.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

using SymbfactTest = TvnTest;

struct known_case {
  const char* name;
  graph g;
  bool hub_first;  // order node 6 first
  int64_t maxlnz, maxsub;
  double count;
};

graph order6(const char* kind) {
  graph g;
  g.n = 6;
  const std::string k = kind;
  for (int32_t i = 2; i <= 6; ++i)
    for (int32_t j = 1; j < i; ++j)
      if ((k == "tridiagonal" && i == j + 1) || k == "full" || (k == "star" && i == 6)) g.add(i, j);
  return g;
}

TEST_F(SymbfactTest, KnownPatternsOfOrderSix) {
  const known_case cases[] = {
      {"diagonal", order6("diagonal"), false, 0, 0, 0},
      {"tridiagonal", order6("tridiagonal"), false, 5, 5, 10},
      {"full", order6("full"), false, 15, 5, 50},
      {"star, hub last", order6("star"), false, 5, 1, 10},
      {"star, hub first", order6("star"), true, 15, 5, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vec<int32_t> perm, invp;
    natural(6, perm, invp);
    if (c.hub_first) {  // rows: 6, 1, 2, 3, 4, 5
      for (int32_t k = 1; k <= 6; ++k) perm(k) = k == 1 ? 6 : k - 1;
      for (int32_t k = 1; k <= 6; ++k) invp(perm(k)) = k;
    }
    factor_t f;
    symbolic(c.g, perm, invp, f);
    EXPECT_EQ(f.maxlnz, c.maxlnz);
    EXPECT_EQ(f.maxsub, c.maxsub);
    EXPECT_EQ(factor_opcount(f, 6), c.count);
    const auto ref = reference_pattern(c.g, invp);
    for (int32_t j = 1; j <= 6; ++j) EXPECT_EQ(column_rows(f, j), ref[static_cast<size_t>(j)]) << j;
    if (c.maxlnz == 0)
      for (int32_t j = 1; j <= 7; ++j) {
        EXPECT_EQ(f.ixvec1(j), 1);
        EXPECT_EQ(f.ixvec2(j), 0);
      }
  }
}

TEST_F(SymbfactTest, PatternEqualsEliminationOnRandomGraphsAndOrders) {
  std::mt19937 rng(7);
  for (int32_t t = 0; t < 40; ++t) {
    const int32_t n = 1 + t * 3;
    const graph g = random_graph(n, t % 2 ? 0.05 : 0.2, 100u + t);
    Vec<int32_t> perm, invp;
    natural(n, perm, invp);
    std::vector<int32_t> p(static_cast<size_t>(n));
    std::iota(p.begin(), p.end(), 1);
    if (t % 3) std::shuffle(p.begin(), p.end(), rng);
    for (int32_t k = 1; k <= n; ++k) {
      perm(k) = p[static_cast<size_t>(k - 1)];
      invp(perm(k)) = k;
    }
    factor_t f;
    symbolic(g, perm, invp, f);
    const auto ref = reference_pattern(g, invp);
    int64_t nz = 0;
    for (int32_t j = 1; j <= n; ++j) {
      ASSERT_EQ(column_rows(f, j), ref[static_cast<size_t>(j)]) << "n " << n << " column " << j;
      nz += static_cast<int64_t>(ref[static_cast<size_t>(j)].size());
    }
    EXPECT_EQ(f.maxlnz, nz);
    EXPECT_LE(f.maxsub, f.maxlnz);
    EXPECT_EQ(f.ixvec2(n + 1), f.ixvec2(n));
  }
}

// The postorder of the elimination tree keeps the pattern's size, puts every
// subtree on consecutive rows ending at its root (the last rows fixed) and
// changes an order already postordered no further; the relaxed pattern holds
// the exact one, stays closed under elimination and has fewer supernodes.
TEST_F(SymbfactTest, PostorderKeepsTheFillAndRelaxedPatternHoldsTheExactOne) {
  std::mt19937 rng(11);
  int32_t merged = 0;
  for (int32_t t = 0; t < 24; ++t) {
    const int32_t n = 2 + t * 5, fixed = t % 2;
    const graph g = random_graph(n, t % 3 ? 0.04 : 0.15, 300u + t);
    Vec<int32_t> perm, invp;
    natural(n, perm, invp);
    std::vector<int32_t> p(static_cast<size_t>(n));
    std::iota(p.begin(), p.end(), 1);
    std::shuffle(p.begin(), p.end(), rng);
    for (int32_t k = 1; k <= n; ++k) {
      perm(k) = p[static_cast<size_t>(k - 1)];
      invp(perm(k)) = k;
    }
    factor_t f0;
    symbolic(g, perm, invp, f0);
    const adjacency_rows_t a = to_rows(g);
    postorder_etree(n - fixed, a.xadj, a.adjncy, perm, invp);
    for (int32_t k = n - fixed + 1; k <= n; ++k) EXPECT_EQ(perm(k), p[static_cast<size_t>(k - 1)]);
    factor_t f;
    symbolic(g, perm, invp, f);
    ASSERT_EQ(f.maxlnz, f0.maxlnz) << "n " << n;
    // every subtree on consecutive rows ending at its root: as many
    // descendants as rows from its first one
    std::vector<int32_t> first(static_cast<size_t>(n) + 1), size(static_cast<size_t>(n) + 1, 1);
    std::iota(first.begin(), first.end(), 0);
    for (int32_t j = 1; j <= n - fixed; ++j) {
      if (f.ixvec1(j + 1) == f.ixvec1(j)) continue;
      const size_t par = static_cast<size_t>(f.ixsub(f.ixvec2(j)));
      if (par > static_cast<size_t>(n - fixed)) continue;
      first[par] = std::min(first[par], first[static_cast<size_t>(j)]);
      size[par] += size[static_cast<size_t>(j)];
    }
    for (int32_t j = 1; j <= n - fixed; ++j)
      EXPECT_EQ(size[static_cast<size_t>(j)], j - first[static_cast<size_t>(j)] + 1) << "n " << n << " row " << j;
    const Vec<int32_t> once = perm;
    postorder_etree(n - fixed, a.xadj, a.adjncy, perm, invp);
    for (int32_t k = 1; k <= n; ++k) ASSERT_EQ(perm(k), once(k));
    // relaxed: a superset, closed (a column's rows below any of its rows r
    // are rows of column r), fewer supernodes
    const auto exact = reference_pattern(g, invp);
    const int32_t nodes = f.nnode;
    relax_supernodes(f, n);
    EXPECT_LE(f.nnode, nodes);
    merged += nodes - f.nnode;
    EXPECT_EQ(f.maxlnz, f.ixvec1(n) - 1);
    EXPECT_EQ(f.ixvec2(n + 1), f.ixvec2(n));
    for (int32_t j = 1; j <= n; ++j) {
      const std::vector<int32_t> rows = column_rows(f, j);
      ASSERT_TRUE(std::is_sorted(rows.begin(), rows.end()));
      ASSERT_TRUE(std::includes(rows.begin(), rows.end(), exact[static_cast<size_t>(j)].begin(),
                                exact[static_cast<size_t>(j)].end()))
          << "n " << n << " column " << j;
      for (size_t x = 0; x < rows.size(); ++x) {
        const std::vector<int32_t> below = column_rows(f, rows[x]);
        ASSERT_TRUE(std::includes(below.begin(), below.end(), rows.begin() + static_cast<long>(x) + 1, rows.end()))
            << "n " << n << " column " << j << " row " << rows[x];
      }
    }
  }
  EXPECT_GT(merged, 0);
}

// Children of a parent by ascending rows of their columns, ties by
// position: four children of position 5 with 2, 1, 3 and 2 rows, then the
// chain 5 - 6 - 7; the order is the one counted by hand.
TEST_F(SymbfactTest, PostorderTakesChildrenByAscendingRowsTiesByPosition) {
  graph g;
  g.n = 7;
  for (const auto& [i, j] : std::vector<std::pair<int32_t, int32_t>>{
           {5, 1}, {6, 1}, {5, 2}, {5, 3}, {6, 3}, {7, 3}, {5, 4}, {6, 4}, {6, 5}, {7, 6}})
    g.add(i, j);
  const adjacency_rows_t a = to_rows(g);
  Vec<int32_t> perm, invp;
  natural(7, perm, invp);
  postorder_etree(7, a.xadj, a.adjncy, perm, invp);
  EXPECT_EQ(perm.vec(), (std::vector<int32_t>{2, 1, 4, 3, 5, 6, 7, 8}));  // and the row after them
  for (int32_t k = 1; k <= 7; ++k) EXPECT_EQ(invp(perm(k)), k);
}

// A graph of n nodes, each with two earlier neighbours at most reach before
// it, and a shuffled order p of its nodes.
graph near_graph(int32_t n, int32_t reach, std::mt19937& rng, std::vector<int32_t>& p) {
  graph g;
  g.n = n;
  for (int32_t i = 2; i <= n; ++i)
    for (int k = 0; k < 2; ++k) g.add(i, std::uniform_int_distribution<int32_t>(std::max(1, i - reach), i - 1)(rng));
  p.resize(static_cast<size_t>(n));
  std::iota(p.begin(), p.end(), 1);
  std::shuffle(p.begin(), p.end(), rng);
  return g;
}

// The order that puts node p[k - 1] at position k.
void order_of(const std::vector<int32_t>& p, Vec<int32_t>& perm, Vec<int32_t>& invp) {
  const auto n = static_cast<int32_t>(p.size());
  natural(n, perm, invp);
  for (int32_t k = 1; k <= n; ++k) {
    perm(k) = p[static_cast<size_t>(k - 1)];
    invp(perm(k)) = k;
  }
}

// The team counts the rows of the factor's columns in fixed blocks of rows:
// the postorder of a graph of 20,000 nodes (two nearby earlier
// neighbours each, in a shuffled order) is the same at 1, 2 and 4 threads.
TEST_F(SymbfactTest, PostorderIsTheSameAtAnyThreadCount) {
  const int32_t n = 20000;
  std::mt19937 rng(5);
  std::vector<int32_t> p;
  const graph g = near_graph(n, 40, rng, p);
  const adjacency_rows_t a = to_rows(g);
  std::vector<std::vector<int32_t>> got;
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    Vec<int32_t> perm, invp;
    order_of(p, perm, invp);
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    postorder_etree(n, a.xadj, a.adjncy, perm, invp);
    omp_set_num_threads(before);
    got.push_back(perm.vec());
    for (int32_t k = 1; k <= n; ++k) ASSERT_EQ(invp(perm(k)), k);
  }
  EXPECT_NE(got[0], p);
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(got[2], got[0]);
}

// The supernodes are the runs of columns whose rows take in every later
// column of the run: the partition of the factor of a band of 20,000 nodes
// against that rule column by column, at 1, 2 and 8 threads.
TEST_F(SymbfactTest, SupernodesAreTheRunsOfNestedColumnsAtAnyThreadCount) {
  const int32_t n = 20000;
  std::mt19937 rng(11);
  std::vector<int32_t> p;
  const graph g = near_graph(n, 40, rng, p);
  Vec<int32_t> perm, invp;
  order_of(p, perm, invp);
  const adjacency_rows_t a = to_rows(g);
  factor_t f;
  f.ixsub.alloc(int64_t{64} * n);
  f.maxsub = f.ixsub.size();
  int32_t status = -1;
  ssmbfct(n, a.xadj, a.adjncy, perm, invp, f, status);
  // the last column of each supernode, from the last supernode back
  std::vector<int32_t> ends;
  int32_t last = n;
  for (int32_t j = n - 1; j >= 1; --j) {
    const std::vector<int32_t> rows = column_rows(f, j);
    bool all = true;
    for (int32_t r = j + 1; r <= last && all; ++r) all = std::binary_search(rows.begin(), rows.end(), r);
    if (!all) {
      ends.push_back(last);
      last = j;
    }
  }
  ends.push_back(last);
  ASSERT_GT(ends.size(), size_t{100});
  ASSERT_LT(ends.size(), static_cast<size_t>(n) * 9 / 10);  // nodes of several columns
  const int before = omp_get_max_threads();
  for (const int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    f.nnode = 0;
    supernode_partition(f, n);
    ASSERT_EQ(f.nnode, static_cast<int32_t>(ends.size()));
    for (int32_t k = 1; k <= f.nnode; ++k) ASSERT_EQ(f.inode(k), ends[static_cast<size_t>(k - 1)]) << k;
    EXPECT_EQ(f.inode(f.nnode + 1), 0);
  }
  omp_set_num_threads(before);
}

// The postorder takes the tree and counts of the order counted last when
// they belong to the same order of the same structure, the right-hand-side
// row after the leading positions left out: the postorder formed anew, and
// the same after the count of another order.
TEST_F(SymbfactTest, PostorderTakesTheCountsOfTheOrderCountedLast) {
  const int32_t n = 20000;
  std::mt19937 rng(9);
  std::vector<int32_t> p;
  const graph g = near_graph(n, 60, rng, p);
  graph g2 = g;
  g2.n = n + 1;
  for (int32_t j = 1; j <= n; j += 3) g2.add(n + 1, j);
  const adjacency_rows_t a = to_rows(g), a2 = to_rows(g2);
  const auto order = [&](const std::vector<int32_t>& q, int32_t m, Vec<int32_t>& perm, Vec<int32_t>& invp) {
    natural(m, perm, invp);
    for (int32_t k = 1; k <= static_cast<int32_t>(q.size()); ++k) {
      perm(k) = q[static_cast<size_t>(k - 1)];
      invp(perm(k)) = k;
    }
  };
  const auto postorder = [&] {
    Vec<int32_t> perm, invp;
    order(p, n + 1, perm, invp);
    postorder_etree(n, a2.xadj, a2.adjncy, perm, invp);
    EXPECT_EQ(perm(n + 1), n + 1);
    return perm.vec();
  };
  const std::vector<int32_t> fresh = postorder();
  Vec<int32_t> perm, invp;
  order(p, n, perm, invp);
  const double ops = order_opcount(n, a.xadj, a.adjncy, perm, invp);
  EXPECT_GT(ops, 0.0);
  EXPECT_EQ(postorder(), fresh);
  std::vector<int32_t> other(p.rbegin(), p.rend());
  order(other, n, perm, invp);
  order_opcount(n, a.xadj, a.adjncy, perm, invp);
  EXPECT_EQ(postorder(), fresh);
  EXPECT_NE(fresh, p);
}

// The subscript store given is an estimate: one short, it grows and the
// structure is that of an ample store; beyond the run's limit it stops.
TEST_F(SymbfactTest, SubscriptCapacityOneShortGrowsWithinTheLimit) {
  const graph g = order6("tridiagonal");
  Vec<int32_t> perm, invp;
  natural(6, perm, invp);
  const adjacency_rows_t a = to_rows(g);
  factor_t ample;
  ample.ixsub.alloc(100);
  ample.maxsub = 100;
  int32_t status = 0;
  ssmbfct(6, a.xadj, a.adjncy, perm, invp, ample, status);
  ASSERT_EQ(ample.maxsub, 5);

  factor_t f;
  f.ixsub.alloc(4);
  f.maxsub = 4;
  ssmbfct(6, a.xadj, a.adjncy, perm, invp, f, status);
  EXPECT_EQ(f.maxlnz, ample.maxlnz);
  EXPECT_EQ(f.maxsub, ample.maxsub);
  for (int32_t j = 1; j <= 6; ++j) EXPECT_EQ(column_rows(f, j), column_rows(ample, j)) << j;

  factor_t g4;
  g4.ixsub.alloc(4);
  g4.maxsub = 4;
  parameters.maxzhz = 4;
  EXPECT_STOP(ssmbfct(6, a.xadj, a.adjncy, perm, invp, g4, status), "Routine SSMBFCT: maxsub too small");
}

TEST_F(SymbfactTest, OperationCountLinesAreAppended) {
  const graph g = order6("full");
  Vec<int32_t> perm, invp;
  natural(6, perm, invp);
  symbolic(g, perm, invp, sparse);
  orders.order_type = 1;
  double count = 0;
  after_symbfact(false, 6, 1e15, count, 0);
  EXPECT_EQ(count, 50.0);
  orders.order_type = -3;
  orders.metis_opts(2) = 1;
  orders.metis_opts(4) = 2;
  orders.metis_opts(7) = 200;
  orders.metis_opts(8) = 12;
  after_symbfact(false, 6, 50.0, count, 0);
  orders.order_type = 0;
  after_symbfact(false, 6, 50.0, count, 0);
  const std::string text = read_file("OperationCounts");
  auto right = [](const std::string& v, size_t w) { return std::string(w - v.size(), ' ') + v; };
  const std::string values = right("15", 14) + right("50.", 20) + right("0.00", 8) + "\n";
  EXPECT_EQ(text, "MMD" + std::string(19, ' ') + values + "Metis  12   200  1  2 " + values);
  EXPECT_NE(screen_text().find("End of \"SMBFCT\": maxsub"), std::string::npos);
}

TEST_F(SymbfactTest, BillionOperationWarningOnlyWhenAsked) {
  // a full pattern of order 2000: 1.3e9 operations
  const int32_t n = 2000;
  factor_t& f = sparse;
  f.nrows = n;
  f.ixvec1.alloc(n + 1);
  f.ixvec2.alloc(n + 1);
  f.ixvec1(1) = 1;
  for (int32_t j = 1; j <= n; ++j) f.ixvec1(j + 1) = f.ixvec1(j) + (n - j);
  double count = 0;
  const struct {
    int32_t type;
    bool verbose, retry, shown;
  } cases[] = {{1, false, false, false}, {1, true, false, true}, {-3, false, false, true},
               {-3, false, true, false}};
  for (const auto& c : cases) {
    clear_screen();
    orders.order_type = c.type;
    options.verbose = c.verbose;
    after_symbfact(c.retry, n, 0.0, count, 0);
    EXPECT_EQ(screen_text().find("billion operations") != std::string::npos, c.shown)
        << c.type << c.verbose << c.retry;
    if (c.shown) {
      EXPECT_NE(screen_text().find("requires    1 billion"), std::string::npos) << screen_text();
    }
  }
}

// the structure of a tridiagonal order of n + 1 rows: n subscripts
void tridiagonal_factor(int32_t n1, factor_t& f, orders_t& o, int32_t neqns) {
  graph g;
  g.n = n1;
  for (int32_t i = 2; i <= n1; ++i) g.add(i, i - 1);
  Vec<int32_t> perm, invp;
  natural(n1, perm, invp);
  const adjacency_rows_t a = to_rows(g);
  f.ixsub.alloc(n1);
  f.maxsub = n1;
  int32_t status = 0;
  ssmbfct(n1, a.xadj, a.adjncy, perm, invp, f, status);
  o.ieqnew.alloc(neqns);
  o.ieqold.alloc(neqns);
  o.ivperm.alloc(n1);
  for (int32_t i = 1; i <= neqns; ++i) o.ieqnew(i) = o.ieqold(i) = neqns + 1 - i;
  for (int32_t k = 1; k <= n1; ++k) o.ivperm(k) = k;
}

TEST_F(SymbfactTest, SymbfactFileRoundTripAndChunks) {
  const struct {
    int32_t rows;
    std::vector<size_t> chunks;
  } cases[] = {{250001, {100000, 100000, 50000}}, {200001, {100000, 100000}}, {7, {6}}, {1, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    factor_t f;
    orders_t o;
    tridiagonal_factor(c.rows, f, o, c.rows - 1);
    write_symfac("symbfact.bin", c.rows - 1, f, o);
    RecReader r("symbfact.bin");
    std::vector<size_t> lens;
    while (r.next())
      if (r.record_number() >= 7) lens.push_back(r.left() / 4);
    // the chunks of the subscripts, then the fingerprint (one 64-bit word)
    ASSERT_FALSE(lens.empty());
    EXPECT_EQ(lens.back(), 2u);
    lens.pop_back();
    EXPECT_EQ(lens, c.chunks);
    r.close();

    factor_t g;
    orders_t p;
    p.ieqnew.alloc(c.rows - 1);
    p.ieqold.alloc(c.rows - 1);
    p.ivperm.alloc(c.rows);
    ASSERT_TRUE(read_symfac("symbfact.bin", c.rows - 1, c.rows, g, p));
    EXPECT_EQ(g.maxlnz, f.maxlnz);
    EXPECT_EQ(g.maxsub, f.maxsub);
    EXPECT_EQ(g.ixvec1.vec(), f.ixvec1.vec());
    EXPECT_EQ(g.ixvec2.vec(), f.ixvec2.vec());
    EXPECT_EQ(g.ixsub.size(), f.maxsub);
    EXPECT_TRUE(std::equal(g.ixsub.begin(), g.ixsub.end(), f.ixsub.begin()));
    EXPECT_EQ(p.ieqnew.vec(), o.ieqnew.vec());
    EXPECT_EQ(p.ieqold.vec(), o.ieqold.vec());
    EXPECT_EQ(p.ivperm.vec(), o.ivperm.vec());
    EXPECT_EQ(g.nnode, f.nnode);
  }
}

TEST_F(SymbfactTest, SymbfactFileThatDoesNotFitIsPassedOver) {
  factor_t f;
  orders_t o;
  tridiagonal_factor(9, f, o, 8);
  write_symfac("symbfact.bin", 8, f, o);
  const std::string whole = read_file("symbfact.bin");
  auto fresh = [] {
    orders_t p;
    p.ieqnew.alloc(8);
    p.ieqold.alloc(8);
    p.ivperm.alloc(9);
    return p;
  };
  factor_t g;
  orders_t p = fresh();
  EXPECT_FALSE(read_symfac("missing.bin", 8, 9, g, p));
  EXPECT_FALSE(read_symfac("symbfact.bin", 7, 9, g, p));  // other neqns
  EXPECT_FALSE(read_symfac("symbfact.bin", 8, 10, g, p));  // other row count
  write_file("symbfact.bin", whole.substr(0, whole.size() - 6));  // cut short
  EXPECT_FALSE(read_symfac("symbfact.bin", 8, 9, g, p));
  // a subscript out of range in the last record
  std::string bad = whole;
  bad[bad.size() - 8] = 99;
  write_file("symbfact.bin", bad);
  EXPECT_FALSE(read_symfac("symbfact.bin", 8, 9, g, p));
  EXPECT_FALSE(g.ixvec1.allocated());
  EXPECT_FALSE(g.ixsub.allocated());
  EXPECT_EQ(screen_text(), "");
  // the driver's forms: the shared records, the file named in filenames
  write_file("symbfact.bin", whole);
  mmequations.neqns = 8;
  orders = fresh();
  bool done = false;
  read_symfac(9, true, done);
  EXPECT_TRUE(done);
  EXPECT_NE(screen_text().find("Read previous symbolic factorisation  info successfully"), std::string::npos);
  EXPECT_EQ(sparse.maxlnz, 8);
}

// The structure saved with its file stays as reading the file back leaves
// it, the subscripts in an array of their count, whatever room the
// symbolic factorisation had; the file is the one write_symfac writes.
TEST_F(SymbfactTest, SavedStructureIsTheOneTheFileGivesBack) {
  const graph g = random_graph(60, 0.08, 17u);
  for (const int64_t room : {int64_t{0}, int64_t{500}}) {
    SCOPED_TRACE(room);
    restart();
    Vec<int32_t> perm, invp;
    natural(60, perm, invp);
    for (int32_t k = 1; k <= 60; ++k) perm(k) = k % 2 ? (k + 1) / 2 : 30 + k / 2;
    for (int32_t k = 1; k <= 60; ++k) invp(perm(k)) = k;
    symbolic(g, perm, invp, sparse);
    Vec<int32_t> wide;
    wide.alloc(sparse.maxsub + room);
    std::copy(sparse.ixsub.data(), sparse.ixsub.data() + sparse.maxsub, wide.data());
    sparse.ixsub = std::move(wide);
    mmequations.neqns = 59;
    orders.ieqnew.alloc(59);
    orders.ieqold.alloc(59);
    orders.ivperm = perm;
    for (int32_t i = 1; i <= 59; ++i) orders.ieqnew(i) = orders.ieqold(i) = 60 - i;
    const factor_t before = sparse;
    write_symfac("expected.bin", 59, sparse, orders);
    ASSERT_TRUE(save_symfac(60));
    EXPECT_EQ(read_file(filenames.symfacfile), read_file("expected.bin"));
    factor_t back;
    orders_t o;
    o.ieqnew.alloc(59);
    o.ieqold.alloc(59);
    o.ivperm.alloc(61);
    ASSERT_TRUE(read_symfac(filenames.symfacfile, 59, 60, back, o));
    EXPECT_EQ(sparse.ixsub.vec(), back.ixsub.vec());
    EXPECT_EQ(sparse.ixvec1.vec(), back.ixvec1.vec());
    EXPECT_EQ(sparse.ixvec2.vec(), back.ixvec2.vec());
    EXPECT_EQ(sparse.maxlnz, back.maxlnz);
    EXPECT_EQ(sparse.maxsub, back.maxsub);
    EXPECT_EQ(sparse.nrows, back.nrows);
    EXPECT_EQ(sparse.nnode, back.nnode);
    EXPECT_EQ(sparse.inode.vec(), back.inode.vec());
    EXPECT_EQ(sparse.maxsub, before.maxsub);
    EXPECT_EQ(sparse.ixsub.size(), before.maxsub);
  }
}


// ------------------------------------------------ the team's structure

// The structure of a factor as the later steps read it: pointers, the
// subscripts used, the partition.
struct structure_t {
  int64_t maxlnz = 0, maxsub = 0;
  int32_t nnode = 0;
  std::vector<int64_t> x1, x2;
  std::vector<int32_t> sub, inode;
  bool operator==(const structure_t&) const = default;
};

structure_t structure_of(const factor_t& f) {
  structure_t s;
  s.maxlnz = f.maxlnz;
  s.maxsub = f.maxsub;
  s.nnode = f.nnode;
  s.x1 = f.ixvec1.vec();
  s.x2 = f.ixvec2.vec();
  s.sub.assign(f.ixsub.begin(), f.ixsub.begin() + f.maxsub);
  s.inode = f.inode.vec();
  return s;
}

// A pattern ordered as the run orders it: the equations by a method of
// find_order (type 0: in the order given), the right-hand side last, then
// postordered over the leading n - 1 positions, the tree of the postorder
// kept.
struct ordered_pattern {
  graph g;
  adjacency_rows_t a;
  Vec<int32_t> perm, invp;
  order_tree_t tree;
};

ordered_pattern order_pattern(graph g, int32_t type, const std::vector<int32_t>& given = {}) {
  ordered_pattern p;
  const int32_t n = g.n;
  graph eq;  // the equations without the right-hand side
  eq.n = n - 1;
  for (const auto& e : g.edges)
    if (e.first < n) eq.edges.insert(e);
  adjacency_rows_t ea = to_rows(eq, 2 * static_cast<int64_t>(eq.n));
  orders_t o;
  o.order_type = type;
  o.ivperm.alloc(n);
  o.invprm.alloc(n);
  o.ieqnew.alloc(n);
  int64_t nofsub = -1;
  if (type != 0)
    find_order(eq.n, ea.xadj, ea.adjncy, o, nofsub);
  else
    for (int32_t k = 1; k < n; ++k) o.ivperm(k) = given[static_cast<size_t>(k - 1)];
  natural(n, p.perm, p.invp);
  for (int32_t k = 1; k < n; ++k) {
    p.perm(k) = o.ivperm(k);
    p.invp(p.perm(k)) = k;
  }
  p.a = to_rows(g);
  postorder_etree(n - 1, p.a.xadj, p.a.adjncy, p.perm, p.invp, &p.tree);
  p.g = std::move(g);
  return p;
}

// The exact structure, the relaxed one and the bytes of "symbfact.bin" of
// a pattern, built on the given threads with the tree or without it; the
// store of subscripts given at capacity cap, so that it grows.
struct built_t {
  structure_t exact, relaxed;
  std::string file;
};

built_t build(const ordered_pattern& p, const order_tree_t* tree, int threads, int64_t cap) {
  const int32_t n = p.g.n;
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  factor_t f;
  f.ixsub.alloc(cap);
  f.maxsub = cap;
  int32_t status = -1;
  ssmbfct(n, p.a.xadj, p.a.adjncy, p.perm, p.invp, f, status, tree);
  built_t b;
  b.exact = structure_of(f);
  relax_supernodes(f, n);
  b.relaxed = structure_of(f);
  omp_set_num_threads(before);
  orders_t o;
  o.ieqnew.alloc(n - 1);
  o.ieqold.alloc(n - 1);
  o.ivperm = p.perm;
  for (int32_t k = 1; k < n; ++k) {
    o.ieqnew(p.perm(k)) = k;
    o.ieqold(k) = p.perm(k);
  }
  write_symfac("symbfact.bin", n - 1, f, o);
  b.file = read_file("symbfact.bin");
  return b;
}

// The team builds the subtrees of the order's tree side by side, each
// piece of consecutive subtrees with subscripts of its own, and the top in
// turn: the structure, the relaxed one and the file are those of the loop
// in one thread without the tree, at every thread count and again on each,
// on an animal model ordered by minimum degree and by METIS (thousands of
// subtrees below a dense top, herds and sexes touching most of them) and on
// a graph of nearby neighbours in a shuffled order (a deep tree).
using SymbfactStress = SymbfactTest;

TEST_F(SymbfactStress, TheTeamGivesTheStructureOfOneThreadAtAnyThreadCount) {
  std::mt19937 rng(23);
  std::vector<int32_t> shuffled;
  graph near = near_graph(30000, 30, rng, shuffled);
  near.n += 1;  // a right-hand side after the shuffled nodes, a neighbour of every tenth
  for (int32_t j = 1; j < near.n; j += 10) near.add(near.n, j);
  const struct {
    const char* name;
    graph g;
    int32_t type;
  } patterns[] = {{"animal model, minimum degree", animal_graph(40000, 300, 5), 2},
                  {"animal model, METIS", animal_graph(30000, 200, 6), 3},
                  {"nearby neighbours, shuffled", near, 0}};
  for (const auto& pt : patterns) {
    SCOPED_TRACE(pt.name);
    const ordered_pattern p = order_pattern(pt.g, pt.type, shuffled);
    ASSERT_EQ(p.tree.m, p.g.n - 1);
    const int64_t cap = p.g.n;  // short: the store grows
    const built_t ref = build(p, nullptr, 1, cap);
    ASSERT_GT(ref.exact.maxsub, cap);
    ASSERT_GT(ref.exact.nnode, 1000);
    for (const int threads : {1, 2, 3, 5, 8, 16}) {
      for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const int64_t builds = ordering_detail::team_symbolic_builds;
        const built_t b = build(p, &p.tree, threads, again == 0 ? cap : 4 * ref.exact.maxsub);
        EXPECT_EQ(ordering_detail::team_symbolic_builds, builds + 1);
        ASSERT_TRUE(b.exact == ref.exact);
        ASSERT_TRUE(b.relaxed == ref.relaxed);
        ASSERT_TRUE(b.file == ref.file);
      }
    }
  }
}

// A tree that is not the order's is found out on the way and the loop runs
// in one thread: a parent moved up the tree, a tree of other positions,
// and one whose parents come before their children.
TEST_F(SymbfactStress, ATreeNotOfTheOrderGivesTheStructureOfOneThread) {
  const ordered_pattern p = order_pattern(animal_graph(30000, 200, 8), 2);
  const built_t ref = build(p, nullptr, 1, p.g.n);
  const int32_t m = p.tree.m;
  std::vector<order_tree_t> wrong(3, p.tree);
  for (int32_t k = m / 3; k <= m; ++k) {
    const int32_t q = p.tree.parent[static_cast<size_t>(k)];
    if (q != 0 && p.tree.parent[static_cast<size_t>(q)] != 0) {
      wrong[0].parent[static_cast<size_t>(k)] = p.tree.parent[static_cast<size_t>(q)];
      break;
    }
  }
  wrong[1].m = m - 1;
  wrong[1].parent.pop_back();
  wrong[1].count.pop_back();
  for (int32_t k = 2; k <= m; ++k)
    if (wrong[2].parent[static_cast<size_t>(k)] != 0) {
      wrong[2].parent[static_cast<size_t>(k)] = 1;
      break;
    }
  for (size_t w = 0; w < wrong.size(); ++w) {
    SCOPED_TRACE(w);
    const int64_t builds = ordering_detail::team_symbolic_builds;
    const built_t b = build(p, &wrong[w], 4, p.g.n);
    EXPECT_EQ(ordering_detail::team_symbolic_builds, builds);
    ASSERT_TRUE(b.exact == ref.exact);
    ASSERT_TRUE(b.relaxed == ref.relaxed);
    ASSERT_TRUE(b.file == ref.file);
  }
}


// Small patterns of every shape with the team's threshold lowered: random
// graphs with and without rows touching many others, grids, bands and
// animal models, in shuffled orders and orders by minimum degree, each
// postordered; the pieces meet the top in every way (a top column taking
// the tail of a piece's last block or written over it, lone nodes, roots
// of no row), and the top's chains begin at columns of 2 rows or of 256.
// Every structure is the loop's in one thread at 1 to 8 threads.
TEST_F(SymbfactStress, SmallPatternsOfEveryShapeGiveTheStructureOfOneThread) {
  const int32_t saved = ordering_detail::symbolic_team_rows;
  const int64_t saved_chain = ordering_detail::symbolic_chain_rows;
  ordering_detail::symbolic_team_rows = 2;
  std::mt19937 rng(31);
  int64_t teams = 0;
  for (int32_t t = 0; t < 300; ++t) {
    SCOPED_TRACE(t);
    graph g;
    std::vector<int32_t> p;
    const int32_t n = 20 + static_cast<int32_t>(rng() % 1500);
    switch (t % 5) {
      case 0:
        g = random_graph(n, 3.0 / n, 500u + t);
        break;
      case 1:
        g = near_graph(n, 2 + t % 7, rng, p);
        break;
      case 2:
        g = grid(5 + t % 20, n / (5 + t % 20));
        break;
      case 3:
        g = animal_graph(n, 1 + t % 9, 600u + t);
        break;
      default:
        g = random_graph(n, 1.5 / n, 700u + t);
        for (int32_t h = 0; h < 1 + t % 4; ++h)  // rows touching many
          for (int32_t j = 1; j <= g.n; j += 2 + h) g.add(g.n - h, j);
    }
    g.n += 1;  // a right-hand side, a neighbour of some
    for (int32_t j = 1; j < g.n; j += 1 + t % 5) g.add(g.n, j);
    p.resize(static_cast<size_t>(g.n - 1));
    std::iota(p.begin(), p.end(), 1);
    std::shuffle(p.begin(), p.end(), rng);
    const ordered_pattern o = order_pattern(g, t % 3 == 0 ? 2 : 0, p);
    const built_t ref = build(o, nullptr, 1, 1 + t % 7);
    // chains of the top from columns of 2 rows on, or of 256
    ordering_detail::symbolic_chain_rows = t % 2 ? 2 : saved_chain;
    for (const int threads : {1, 2, 3, 4, 8}) {
      SCOPED_TRACE(threads);
      const int64_t builds = ordering_detail::team_symbolic_builds;
      const built_t b = build(o, &o.tree, threads, t % 2 ? 1 : 4 * ref.exact.maxsub + 1);
      teams += ordering_detail::team_symbolic_builds - builds;
      ASSERT_TRUE(b.exact == ref.exact);
      ASSERT_TRUE(b.relaxed == ref.relaxed);
      ASSERT_TRUE(b.file == ref.file);
    }
  }
  ordering_detail::symbolic_team_rows = saved;
  ordering_detail::symbolic_chain_rows = saved_chain;
  EXPECT_GT(teams, 1000);
}

}  // namespace
}  // namespace tvn::test
