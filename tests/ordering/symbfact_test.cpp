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

}  // namespace
}  // namespace tvn::test
