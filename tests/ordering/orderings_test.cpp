// Fill-reducing orderings: every method gives a permutation, no more fill
// than the natural order on grids, GENMMD's order of a graph without edges,
// the dense-row pre-processing of AMD, refused AMD variants, and the default's
// choice between METIS and AMD by their operation counts.
#include <omp.h>

#include <stdlib.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/orders.h"
#include "ordering/ordering.h"
#include "ordering/pattern_fixture.h"
#include "ordering/work.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

using OrderingsTest = TvnTest;

struct method {
  const char* name;
  int32_t type, amdopt;
  std::vector<int32_t> metis;  // elements 1..8
};

const method methods[] = {
    {"GENMMD", 1, 0, {}},
    {"AMD", 2, 0, {}},
    {"AMD, dense rows first, no aggressive absorption", 2, 1, {}},
    {"AMD, dense rows first", 2, 2, {}},
    {"METIS defaults", 3, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"METIS 5 separators", 3, 0, {3, 1, 2, 1, 0, 1, 0, 5}},
    {"METIS 11 separators", 3, 0, {3, 3, 1, 2, 0, 1, 0, 11}},
    {"METIS pruned, searching", -3, 0, {3, 1, 2, 1, 0, 1, 200, 6}},
};

void set_method(const method& m, orders_t& o) {
  o.order_type = m.type;
  o.iamdopt = m.amdopt;
  for (size_t k = 0; k < m.metis.size(); ++k) o.metis_opts(static_cast<int64_t>(k) + 1) = m.metis[k];
}

// The order of g by m.
orders_t run_order(const graph& g, const method& m) {
  adjacency_rows_t a = to_rows(g, 2 * static_cast<int64_t>(g.n));
  orders_t o;
  set_method(m, o);
  o.ivperm.alloc(g.n + 1);
  o.invprm.alloc(g.n + 1);
  o.ieqnew.alloc(g.n);
  int64_t nofsub = -1;
  find_order(g.n, a.xadj, a.adjncy, o, nofsub);
  return o;
}

// Orders g by m; checks the permutation; returns nnz(L) of the order.
int64_t order_fill(const graph& g, const method& m) {
  const orders_t o = run_order(g, m);
  std::vector<int32_t> seen(static_cast<size_t>(g.n) + 1, 0);
  for (int32_t k = 1; k <= g.n; ++k) {
    const int32_t v = o.ivperm(k);
    EXPECT_TRUE(v >= 1 && v <= g.n && ++seen[static_cast<size_t>(v)] == 1) << m.name << " position " << k;
    if (v >= 1 && v <= g.n) {
      EXPECT_EQ(o.invprm(v), k) << m.name;
    }
  }
  factor_t f;
  symbolic(g, o.ivperm, o.invprm, f);
  return f.maxlnz;
}

int64_t natural_fill(const graph& g) {
  Vec<int32_t> perm, invp;
  natural(g.n, perm, invp);
  factor_t f;
  symbolic(g, perm, invp, f);
  return f.maxlnz;
}

TEST_F(OrderingsTest, EveryMethodGivesAPermutationAndNoMoreFillOnGrids) {
  const graph grids[] = {grid(1, 1), grid(2, 3), grid(10, 10), grid(30, 20), grid(25, 25)};
  for (const auto& g : grids)
    for (const auto& m : methods) {
      SCOPED_TRACE(std::string(m.name) + " on " + std::to_string(g.n) + " nodes");
      EXPECT_LE(order_fill(g, m), natural_fill(g));
    }
  // other shapes: random, a star, no edges at all
  graph star;
  star.n = 40;
  for (int32_t i = 2; i <= 40; ++i) star.add(1, i);
  const graph others[] = {random_graph(60, 0.08, 3), star, random_graph(25, 0.0, 1)};
  for (const auto& g : others)
    for (const auto& m : methods) {
      SCOPED_TRACE(m.name);
      order_fill(g, m);
    }
  // a star ordered by minimum degree: no fill at all
  EXPECT_EQ(order_fill(star, methods[0]), 39);
  EXPECT_EQ(order_fill(star, methods[1]), 39);
}

// Minimum degree: no fill on a tree (leaves first), about AMD's fill
// elsewhere.
TEST_F(OrderingsTest, GenmmdFillsLikeMinimumDegree) {
  std::mt19937 rng(5);
  graph tree;
  tree.n = 300;
  for (int32_t i = 2; i <= 300; ++i) tree.add(i, std::uniform_int_distribution<int32_t>(1, i - 1)(rng));
  EXPECT_EQ(order_fill(tree, methods[0]), 299);
  const graph others[] = {grid(30, 30), grid(17, 40), random_graph(300, 0.01, 8), random_graph(200, 0.03, 9)};
  for (const auto& g : others) {
    const double mmd = static_cast<double>(order_fill(g, methods[0]));
    const double amd = static_cast<double>(order_fill(g, methods[1]));
    EXPECT_LT(mmd, 1.1 * amd) << g.n;
    EXPECT_GT(mmd, 0.9 * amd) << g.n;
  }
}

TEST_F(OrderingsTest, DefaultMethodBySize) {
  const struct {
    int32_t neqns;
    bool sire;
    int32_t type;
    std::vector<int32_t> metis;
  } cases[] = {
      {49999, false, 1, {}},
      {49999, true, 1, {}},
      {50000, false, 2, {}},
      {599999, false, 2, {}},
      {1000000, true, 2, {}},
      {600000, false, 3, {3, 1, 2, 1, 0, 1, 50, 5}},
      {1200000, false, 3, {3, 1, 2, 1, 0, 1, 50, 10}},
      {2400000, false, 3, {3, 1, 2, 1, 0, 1, 50, 1}},
      {10000000, false, 3, {3, 1, 2, 1, 0, 1, 50, 1}},
  };
  for (const auto& c : cases) {
    orders_t o;
    default_order_method(c.neqns, c.sire, 600000, o);
    EXPECT_EQ(o.order_type, c.type) << c.neqns;
    if (!c.metis.empty()) {
      EXPECT_EQ(o.metis_opts.vec(), c.metis) << c.neqns;
    } else {
      EXPECT_EQ(o.metis_opts.vec(), std::vector<int32_t>(8, 0)) << c.neqns;
    }
  }
}

TEST_F(OrderingsTest, GenmmdOnAGraphWithoutEdgesReversesTheOrder) {
  graph g;
  g.n = 7;
  adjacency_rows_t a = to_rows(g);
  Vec<int32_t> invp(7), perm(7);
  int64_t nofsub = -1;
  ggenmmd(7, a.xadj, a.adjncy, invp, perm, 0, 2147483647, nofsub);
  EXPECT_EQ(perm.vec(), (std::vector<int32_t>{7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(invp.vec(), (std::vector<int32_t>{7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(nofsub, 0);
}

TEST_F(OrderingsTest, GenmmdLinesAndTheEmptyStructure) {
  orders.order_type = 1;
  numbers.nsrow = 0;
  linked_list.ifirst.alloc(1);
  linked_list.ifirst(1) = 1;
  linked_list.ivcol.alloc(1);
  int64_t nofsub = -1;
  find_order(nofsub);
  EXPECT_EQ(nofsub, 0);
  const std::string s = screen_text();
  auto f2 = [](std::string label) { return padto(" " + label, 51) + "=" + std::string(12, ' ') + "0\n"; };
  EXPECT_EQ(s, f2("Start of \"GENMMD\": no. of rows") + f2("End of \"GENMMD\": no of subscripts"));
  // no method: nothing printed, nothing changed
  clear_screen();
  orders.order_type = 0;
  orders.ivperm.alloc(3);
  orders.ivperm.fill(-5);
  numbers.nsrow = 2;
  find_order(nofsub);
  EXPECT_EQ(screen_text(), "");
  EXPECT_EQ(orders.ivperm(1), -5);
}

// With the dense-row pre-processing, rows above 0.8 n entries are set
// aside, the densest last and of equal degree the higher row number first;
// the rest is ordered by the library.
TEST_F(OrderingsTest, DenseRowsAreOrderedLast) {
  // n = 20, limit 16: rows 3 and 9 joined to all others (19 entries); row 5
  // has 17 at the start, 15 once rows 3 and 9 are gone, and stays
  graph g;
  g.n = 20;
  for (int32_t j = 1; j <= 20; ++j) {
    g.add(3, j);
    g.add(9, j);
    if (j != 4 && j != 6) g.add(5, j);
  }
  g.add(1, 2);
  g.add(11, 12);
  for (const int32_t opt : {1, 2}) {
    clear_screen();
    const orders_t o = run_order(g, methods[1 + opt]);
    EXPECT_EQ(o.ivperm(20), 9);
    EXPECT_EQ(o.ivperm(19), 3);
    EXPECT_NE(o.ivperm(18), 5);
    for (const int32_t r : {3, 9})
      EXPECT_NE(screen_text().find(ff("dense", r, int32_t{19}, int32_t{20}, int32_t{16})), std::string::npos)
          << screen_text();
    EXPECT_NE(screen_text().find(ff("dense", int32_t{5}, int32_t{17})), std::string::npos);
    EXPECT_EQ(screen_text().find(ff("dense", int32_t{1})), std::string::npos);
  }
}

// Minimum degree and plain AMD set aside the rows above max(16, 10 sqrt(n))
// entries, as a two-level fixed effect gives them, and order them last.
TEST_F(OrderingsTest, RowsTouchingMostEquationsComeLast) {
  graph g = grid(20, 20);  // n = 400, limit 200
  for (int32_t j = 1; j <= 400; j += 2) g.add(77, j);  // 200 entries + 4: above
  for (int32_t j = 2; j <= 400; j += 3) g.add(300, j);  // 133 + 4: below
  for (const int m : {0, 1}) {
    SCOPED_TRACE(methods[m].name);
    clear_screen();
    const orders_t o = run_order(g, methods[m]);
    EXPECT_EQ(o.ivperm(400), 77);
    if (m == 0) {
      EXPECT_NE(screen_text().find(ff("dense", int32_t{77})), std::string::npos);
    }
    EXPECT_LE(order_fill(g, methods[m]), natural_fill(g));
  }
}

TEST_F(OrderingsTest, PreprocessingWithoutDenseRowsEqualsTheLibrary) {
  const graph g = random_graph(50, 0.1, 11);
  std::vector<int32_t> plain, pre;
  for (const int32_t opt : {0, 2}) {
    const orders_t o = run_order(g, methods[1 + opt]);
    (opt == 0 ? plain : pre) = std::vector<int32_t>(o.ivperm.begin(), o.ivperm.begin() + 50);
  }
  EXPECT_EQ(plain, pre);
}

TEST_F(OrderingsTest, AnAmdVariantNotKnownIsRefused) {
  const graph g = grid(3, 3);
  adjacency_rows_t a = to_rows(g, 18);
  orders_t o;
  o.order_type = 2;
  o.iamdopt = 3;
  o.ivperm.alloc(10);
  o.invprm.alloc(10);
  o.ivperm.fill(-1);
  int64_t nofsub = 0;
  EXPECT_STOP(find_order(9, a.xadj, a.adjncy, o, nofsub), "AMD ordering: option  3 is not known");
  EXPECT_EQ(o.ivperm(1), -1);
  Vec<int32_t> w(9);
  int64_t pfree = a.xadj(10);
  int32_t ncmpa = 0;
  EXPECT_STOP(amdpre(7, 9, a.xadj, a.adjncy, w, pfree, w, w, w, w, w, w, ncmpa, w, 0, w),
              "option  7 is not known");
}

TEST_F(OrderingsTest, MetisEndLineCarriesTheOptionsWhileSearching) {
  const graph g = grid(5, 5);
  for (const int32_t type : {3, -3}) {
    adjacency_rows_t a = to_rows(g);
    orders_t o;
    set_method(methods[5], o);
    o.order_type = type;
    o.ivperm.alloc(26);
    o.invprm.alloc(26);
    int64_t nofsub = -1;
    clear_screen();
    find_order(25, a.xadj, a.adjncy, o, nofsub);
    EXPECT_EQ(nofsub, 0);
    const bool opts = screen_text().find(" End of \"METIS\"       25     Options used =    1   2   1   0   1   0   5") !=
                      std::string::npos;
    EXPECT_EQ(opts, type == -3) << screen_text();
    EXPECT_NE(screen_text().find(" Options to be used"), std::string::npos);
    // the structure is left as it was
    EXPECT_EQ(a.adjncy.vec(), to_rows(g).adjncy.vec());
  }
}


// A pedigree clustered by herds: in each herd a line of dams and daughters
// with a contemporary-group node joined to its animals, and a few sires
// shared by all herds.
graph herd_pedigree(int32_t herds, int32_t per_herd, int32_t sires) {
  graph g;
  g.n = sires + herds * (per_herd + 1);
  int32_t next = sires;
  for (int32_t h = 0; h < herds; ++h) {
    const int32_t group = ++next;
    int32_t dam = 0;
    for (int32_t a = 0; a < per_herd; ++a) {
      const int32_t v = ++next;
      g.add(v, group);
      g.add(v, 1 + (h * 7 + a) % sires);
      if (dam != 0) g.add(v, dam);
      dam = v;
    }
  }
  return g;
}

graph cube(int32_t m) {
  graph g;
  g.n = m * m * m;
  auto id = [&](int32_t x, int32_t y, int32_t z) { return 1 + x + m * (y + m * z); };
  for (int32_t z = 0; z < m; ++z)
    for (int32_t y = 0; y < m; ++y)
      for (int32_t x = 0; x < m; ++x) {
        if (x + 1 < m) g.add(id(x, y, z), id(x + 1, y, z));
        if (y + 1 < m) g.add(id(x, y, z), id(x, y + 1, z));
        if (z + 1 < m) g.add(id(x, y, z), id(x, y, z + 1));
      }
  return g;
}

double opcount_of(const graph& g, const Vec<int32_t>& perm, const Vec<int32_t>& invp) {
  factor_t f;
  symbolic(g, perm, invp, f);
  return factor_opcount(f, g.n);
}

TEST_F(OrderingsTest, OperationCountFromColumnCountsEqualsTheSymbolicFactorisation) {
  const graph none = [] {
    graph g;
    g.n = 7;
    return g;
  }();
  const struct {
    const char* name;
    graph g;
  } graphs[] = {{"grid", grid(12, 9)},
                {"random", random_graph(150, 0.04, 3)},
                {"herds", herd_pedigree(12, 9, 4)},
                {"no edges", none}};
  for (const auto& c : graphs) {
    for (const method& m : {methods[0], methods[1], methods[5]}) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      const orders_t o = run_order(c.g, m);
      const adjacency_rows_t a = to_rows(c.g);
      EXPECT_EQ(order_opcount(c.g.n, a.xadj, a.adjncy, o.ivperm, o.invprm),
                opcount_of(c.g, o.ivperm, o.invprm));
    }
    Vec<int32_t> perm, invp;
    natural(c.g.n, perm, invp);
    const adjacency_rows_t a = to_rows(c.g);
    EXPECT_EQ(order_opcount(c.g.n, a.xadj, a.adjncy, perm, invp), opcount_of(c.g, perm, invp)) << c.name;
  }
}

// Large enough for the column counts to be shared out among the threads:
// the count at any thread count is the symbolic factorisation's, for an
// order of little fill (the team walks the row subtrees) and for the
// natural order of a random graph, whose fill is far beyond its entries
// (the team gives way to the count from the leaves).
TEST_F(OrderingsTest, OperationCountTheSameAtAnyThreadCount) {
  const int before = omp_get_max_threads();
  const struct {
    const char* name;
    graph g;
    bool natural_order;
  } graphs[] = {{"grid", grid(150, 120), false},
                {"herds", herd_pedigree(300, 40, 20), false},
                {"random, natural order", random_graph(8200, 0.0002, 5), true}};
  for (const auto& c : graphs) {
    orders_t o;
    if (c.natural_order) natural(c.g.n, o.ivperm, o.invprm);
    else o = run_order(c.g, methods[1]);
    const adjacency_rows_t a = to_rows(c.g);
    const double want = opcount_of(c.g, o.ivperm, o.invprm);
    for (int threads : {1, 2, 3, 8}) {
      omp_set_num_threads(threads);
      EXPECT_EQ(order_opcount(c.g.n, a.xadj, a.adjncy, o.ivperm, o.invprm), want)
          << c.name << ", " << threads << " threads";
    }
  }
  omp_set_num_threads(before);
}

TEST_F(OrderingsTest, TheDefaultKeepsTheOrderOfFewerOperations) {
  const method metis = {"METIS 1 separator", 3, 0, {3, 1, 2, 1, 0, 1, 0, 1}};
  const struct {
    const char* name;
    graph g;
    double trial_ops;
  } cases[] = {{"herds", herd_pedigree(40, 25, 6), 0.0},
               {"grid", grid(30, 30), 0.0},
               {"cube", cube(14), 0.0},
               {"herds, METIS cheap enough", herd_pedigree(40, 25, 6), 1e12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const adjacency_rows_t a0 = to_rows(c.g);
    const orders_t om = run_order(c.g, metis);
    const orders_t oa = run_order(c.g, methods[1]);
    const double metis_ops = order_opcount(c.g.n, a0.xadj, a0.adjncy, om.ivperm, om.invprm);
    const double amd_ops = order_opcount(c.g.n, a0.xadj, a0.adjncy, oa.ivperm, oa.invprm);
    adjacency_rows_t a = to_rows(c.g);
    orders_t o;
    set_method(metis, o);
    o.ivperm.alloc(c.g.n + 1);
    o.invprm.alloc(c.g.n + 1);
    int64_t nofsub = -1;
    clear_screen();
    order_by_fill(c.g.n, a.xadj, a.adjncy, o, nofsub, c.trial_ops);
    const double kept = order_opcount(c.g.n, a0.xadj, a0.adjncy, o.ivperm, o.invprm);
    const bool tried = c.trial_ops == 0.0;
    EXPECT_EQ(screen_text().find("AMD tried as well") != std::string::npos, tried) << screen_text();
    if (tried) {
      EXPECT_EQ(kept, std::min(metis_ops, amd_ops));
      EXPECT_EQ(o.order_type, amd_ops < metis_ops ? 2 : 3);
      EXPECT_EQ(screen_text().find("AMD order used") != std::string::npos, amd_ops < metis_ops);
    } else {
      EXPECT_EQ(kept, metis_ops);
      EXPECT_EQ(o.order_type, 3);
    }
    // the structure is left for the symbolic factorisation
    EXPECT_EQ(a.xadj.vec(), a0.xadj.vec());
    EXPECT_TRUE(std::equal(a0.adjncy.begin(), a0.adjncy.end(), a.adjncy.begin()));
  }
}

// Herds of one level of a fixed effect each, of more than five times the
// average degree, their animals in a line of dams and each the progeny of an
// animal of the herd before: METIS's pruning at factor 50 orders all levels
// last, where the rest connects them into one dense block. The default then
// orders again with the factor raised; where the first order's count is
// within the bound it is kept.
graph nested_levels(int32_t herds, int32_t per_herd) {
  graph g;
  g.n = herds * (per_herd + 1);
  const auto animal = [&](int32_t h, int32_t a) { return 1 + h * (per_herd + 1) + 1 + a; };
  for (int32_t h = 0; h < herds; ++h)
    for (int32_t a = 0; a < per_herd; ++a) {
      g.add(animal(h, a), 1 + h * (per_herd + 1));
      if (a > 0) g.add(animal(h, a), animal(h, a - 1));
      if (h > 0) g.add(animal(h, a), animal(h - 1, (a * 7) % per_herd));
    }
  return g;
}

TEST_F(OrderingsTest, TheDefaultPrunesFewerRowsWhereTheirBlockCostsTooMuch) {
  const graph g = nested_levels(150, 40);
  const method pruned50 = {"METIS 1 separator, pruning 50", 3, 0, {3, 1, 2, 1, 0, 1, 50, 1}};
  const adjacency_rows_t a0 = to_rows(g);
  ASSERT_EQ(metis_pruned_rows(g.n, a0.xadj, 50), 150);
  ASSERT_EQ(metis_pruned_rows(g.n, a0.xadj, 100), 0);
  ASSERT_EQ(metis_pruned_rows(g.n, a0.xadj, 0), 0);
  const orders_t o50 = run_order(g, pruned50);
  const double ops50 = order_opcount(g.n, a0.xadj, a0.adjncy, o50.ivperm, o50.invprm);
  const double entries = static_cast<double>(a0.xadj(g.n + 1) - 1);
  ASSERT_GT(ops50, 150.0 * 150 * 150 / 3);  // the levels' dense block
  const struct {
    const char* name;
    double trial_ops;
    bool raised;
  } cases[] = {{"count over the bound", 1.0, true}, {"count within the bound", ops50 / entries, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adjacency_rows_t a = to_rows(g);
    orders_t o;
    set_method(pruned50, o);
    o.ivperm.alloc(g.n + 1);
    o.invprm.alloc(g.n + 1);
    int64_t nofsub = -1;
    clear_screen();
    order_by_fill(g.n, a.xadj, a.adjncy, o, nofsub, c.trial_ops);
    const double ops = order_opcount(g.n, a0.xadj, a0.adjncy, o.ivperm, o.invprm);
    EXPECT_EQ(screen_text().find("Pruning factor raised") != std::string::npos, c.raised) << screen_text();
    if (c.raised) {
      EXPECT_LT(ops, ops50 / 2);
      if (o.order_type == 3) {
        EXPECT_EQ(o.metis_opts(7), 100);
      }
    } else {
      EXPECT_EQ(o.metis_opts(7), 50);
      EXPECT_EQ(o.ivperm.vec(), o50.ivperm.vec());
    }
    EXPECT_EQ(a.xadj.vec(), a0.xadj.vec());
  }
}

// The order METIS_NodeND gives with its own pruning (options as the ordering
// sets them, from 1), to compare with the pruning done before the call.
Vec<int32_t> library_order(const graph& g, int32_t pfactor, int32_t nseps) {
  adjacency_rows_t a = to_rows(g);
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  options[METIS_OPTION_NUMBERING] = 1;
  options[METIS_OPTION_CTYPE] = METIS_CTYPE_RM;
  options[METIS_OPTION_IPTYPE] = METIS_IPTYPE_NODE;
  options[METIS_OPTION_RTYPE] = METIS_RTYPE_SEP2SIDED;
  options[METIS_OPTION_DBGLVL] = 0;
  options[METIS_OPTION_COMPRESS] = 1;
  options[METIS_OPTION_CCORDER] = 0;
  options[METIS_OPTION_PFACTOR] = pfactor;
  options[METIS_OPTION_NSEPS] = nseps;
  idx_t n = g.n;
  Vec<int32_t> perm, iperm;
  perm.alloc(g.n);
  iperm.alloc(g.n);
  EXPECT_EQ(METIS_NodeND(&n, a.xadj.data(), a.adjncy.data(), nullptr, options, perm.data(), iperm.data()),
            METIS_OK);
  return perm;
}

struct pruned_order {
  Vec<int32_t> perm, iperm;
};
pruned_order metis_pruned(const graph& g, int32_t pfactor, int32_t nseps) {
  adjacency_rows_t a = to_rows(g);
  const adjacency_rows_t a0 = a;
  Array<int32_t, 1> opts(8);
  const int32_t o[8] = {3, 1, 2, 1, 0, 1, pfactor, nseps};
  for (int k = 1; k <= 8; ++k) opts(k) = o[k - 1];
  pruned_order r;
  r.perm.alloc(g.n);
  r.iperm.alloc(g.n);
  metis_order(g.n, a.xadj, a.adjncy, opts, r.perm, r.iperm);
  EXPECT_EQ(a.adjncy.vec(), a0.adjncy.vec());  // the structure is left
  return r;
}

// Where the rows kept form one component, the order is the library's own.
TEST_F(OrderingsTest, PruningBeforeMetisGivesTheOrderOfItsOwnPruning) {
  graph hubs = grid(40, 30);
  hubs.n += 3;
  for (int32_t v = 1; v <= 1200; v += 2) hubs.add(1201 + v % 3, v);
  const struct {
    const char* name;
    graph g;
    int32_t pfactor;
  } cases[] = {{"levels in herds", nested_levels(150, 40), 50},
               {"grid and three hubs", hubs, 50},
               {"grid and three hubs, pruning 20", hubs, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const adjacency_rows_t a = to_rows(c.g);
    ASSERT_GT(metis_pruned_rows(c.g.n, a.xadj, c.pfactor), 0);
    for (const int32_t nseps : {1, 5})
      EXPECT_EQ(metis_pruned(c.g, c.pfactor, nseps).perm.vec(), library_order(c.g, c.pfactor, nseps).vec())
          << nseps << " separators";
  }
}

// Each node of g as t equations, numbered trait by trait, all traits of a
// node and of two joined nodes joined.
graph traits_of(const graph& g, int32_t t) {
  const auto row = [&](int32_t v, int32_t k) { return k * g.n + v; };
  graph m;
  m.n = g.n * t;
  for (int32_t v = 1; v <= g.n; ++v)
    for (int32_t k = 0; k < t; ++k)
      for (int32_t l = 0; l < k; ++l) m.add(row(v, k), row(v, l));
  for (const auto& [i, j] : g.edges)
    for (int32_t k = 0; k < t; ++k)
      for (int32_t l = 0; l < t; ++l) m.add(row(i, k), row(j, l));
  return m;
}

// Herds whose group node and sires are pruned fall apart into their lines
// of dams (with side branches of several lengths, some below the size that
// minimum degree orders): each component is ordered apart and takes its own
// positions, the pruned rows last in reverse; the order is the same at any
// thread count and costs about the operations of the library's order of the
// whole (fewer on the animal models of the benchmarks, not on every graph).
TEST_F(OrderingsTest, ComponentsLeftByPruningAreOrderedApart) {
  const int before = omp_get_max_threads();
  graph herds = herd_pedigree(60, 30, 5);
  const int32_t base = herds.n;
  herds.n += 60 * 12;
  for (int32_t h = 0; h < 60; ++h)
    for (int32_t b = 0; b < 12; ++b) {
      // a branch off the line of herd h: 1 to 12 animals
      const int32_t v = base + h * 12 + b + 1;
      herds.add(v, b == 0 || b > h % 12 ? 5 + 1 + h * 31 + 1 + b : v - 1);
    }
  const struct {
    const char* name;
    graph g;
  } cases[] = {{"one trait", herds}, {"two traits", traits_of(herds, 2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const graph& g = c.g;
    const adjacency_rows_t a = to_rows(g);
    const int64_t pruned = metis_pruned_rows(g.n, a.xadj, 50);
    ASSERT_GT(pruned, 0);
    omp_set_num_threads(1);
    const pruned_order o = metis_pruned(g, 50, 5);
    std::vector<int32_t> seen(static_cast<size_t>(g.n) + 1, 0);
    int32_t front = 0, back = g.n;
    for (int32_t k = 1; k <= g.n; ++k) {
      ASSERT_TRUE(o.perm(k) >= 1 && o.perm(k) <= g.n && ++seen[static_cast<size_t>(o.perm(k))] == 1);
      EXPECT_EQ(o.iperm(o.perm(k)), k);
      const int32_t deg = a.xadj(o.perm(k) + 1) - a.xadj(o.perm(k));
      if (k > g.n - pruned) {
        back = std::min(back, deg);
        if (k > g.n - pruned + 1) {
          EXPECT_LT(o.perm(k), o.perm(k - 1));
        }
      } else {
        front = std::max(front, deg);
      }
    }
    EXPECT_LT(front, back);  // the rows of high degree last
    // the rows of a component of the rest take consecutive positions
    std::vector<int32_t> label(static_cast<size_t>(g.n) + 1);
    std::iota(label.begin(), label.end(), 0);
    const auto root = [&](int32_t v) {
      while (label[static_cast<size_t>(v)] != v) v = label[static_cast<size_t>(v)];
      return v;
    };
    for (const auto& [i, j] : g.edges)
      if (o.iperm(i) <= g.n - pruned && o.iperm(j) <= g.n - pruned) label[static_cast<size_t>(root(i))] = root(j);
    std::vector<int32_t> lo(static_cast<size_t>(g.n) + 1, g.n + 1), hi(lo.size(), 0), count(lo.size(), 0);
    for (int32_t k = 1; k <= g.n - pruned; ++k) {
      const auto r = static_cast<size_t>(root(o.perm(k)));
      lo[r] = std::min(lo[r], k);
      hi[r] = std::max(hi[r], k);
      ++count[r];
    }
    int32_t components = 0;
    std::vector<std::pair<int32_t, int32_t>> first_row;  // (first position, lowest row) of each
    for (size_t r = 1; r < lo.size(); ++r)
      if (count[r] > 0) {
        ++components;
        EXPECT_EQ(hi[r] - lo[r] + 1, count[r]);
        int32_t low = g.n + 1;
        for (int32_t k = lo[r]; k <= hi[r]; ++k) low = std::min(low, o.perm(k));
        first_row.push_back({lo[r], low});
      }
    EXPECT_EQ(components, 60);
    // the components take their places in the order of their lowest rows
    std::sort(first_row.begin(), first_row.end());
    for (size_t q = 1; q < first_row.size(); ++q) EXPECT_LT(first_row[q - 1].second, first_row[q].second) << q;
    const Vec<int32_t> lib = library_order(g, 50, 5);
    Vec<int32_t> lib_inv;
    lib_inv.alloc(g.n);
    for (int32_t k = 1; k <= g.n; ++k) lib_inv(lib(k)) = k;
    EXPECT_LT(opcount_of(g, o.perm, o.iperm), 1.05 * opcount_of(g, lib, lib_inv));
    EXPECT_NE(o.perm.vec(), lib.vec());
    for (const int threads : {2, 8}) {
      omp_set_num_threads(threads);
      EXPECT_EQ(metis_pruned(g, 50, 5).perm.vec(), o.perm.vec()) << threads << " threads";
    }
  }
  omp_set_num_threads(before);
}

// The C library's random_r(3) with its default generator from seed: the
// reference for rand() and srand() of the program, n draws.
std::vector<int32_t> library_draws(unsigned int seed, int n) {
  char state[128];
  random_data buf{};
  initstate_r(seed, state, sizeof state, &buf);
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (auto& x : v) random_r(&buf, &x);
  return v;
}

// rand() and srand() draw the numbers of the C library's generator, with a
// state per thread: threads drawing at once each get the sequence of a lone
// thread, so that METIS, which seeds at every call, orders alike on any
// thread; METIS draws from them here.
TEST_F(OrderingsTest, RandomNumbersAreTheLibrarysWithAStatePerThread) {
  for (const unsigned int seed : {0u, 1u, 4321u, 2147483653u, 4294967295u}) {
    const std::vector<int32_t> want = library_draws(seed, 2000);
    srand(seed);
    std::vector<int32_t> got(want.size());
    for (auto& x : got) x = rand();
    EXPECT_EQ(got, want) << "seed " << seed;
  }
  const std::vector<int32_t> want = library_draws(4321, 20000);
  std::vector<std::vector<int32_t>> got(8, std::vector<int32_t>(want.size()));
#pragma omp parallel for num_threads(8) schedule(static, 1)
  for (int t = 0; t < 8; ++t) {
    srand(4321);
    for (auto& x : got[static_cast<size_t>(t)]) x = rand();
  }
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[static_cast<size_t>(t)], want) << "thread " << t;
  EXPECT_TRUE(ordering_detail::metis_per_thread());
}
}  // namespace
}  // namespace tvn::test
