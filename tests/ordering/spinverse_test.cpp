// Sparse inverse within the pattern of the factor: both schemes against the
// dense inverse of random sparse positive definite matrices with supernodes
// of 1 to 100 columns, the solutions against a dense solve, the partition
// after a re-ordering, and the buffers of the factorisation left alone.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <omp.h>

#include "common/options.h"
#include "ordering/ordering.h"
#include "ordering/pattern_fixture.h"
#include "support/dense.h"
#include "ordering/work.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

using SpinverseTest = TvnTest;

constexpr double eps = std::numeric_limits<double>::epsilon();

struct problem {
  int32_t n = 0;     // order of the factor (with the right-hand side when augmented)
  factor_t f;        // factor of the ordered matrix
  std::vector<double> zd;  // dense inverse of the ordered matrix (the equations only)
  std::vector<double> x;   // solutions of the equations
  Vec<int32_t> perm, invp;
};

// The matrix s, ordered by minimum degree or naturally, optionally
// augmented by a right-hand side as its last row; factorised densely into
// the factor storage. relax: the order postordered and the supernodes
// amalgamated, as in the analysis.
problem make_problem(const spd_t& s, bool mmd_order, bool augmented, uint32_t seed, bool relax = false) {
  problem p;
  const int32_t ne = s.g.n;
  spd_t t = s;
  if (augmented) {
    // last row: r on a random part of the equations, y'y keeping M positive definite
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    const int32_t n = ne + 1;
    t.g.n = n;
    t.a.assign(static_cast<size_t>(n) * n, 0.0);
    for (int32_t c = 0; c < ne; ++c)
      for (int32_t r = 0; r < ne; ++r) t.a[r + static_cast<size_t>(c) * n] = s.a[r + static_cast<size_t>(c) * ne];
    double rr = 1.0;
    for (int32_t j = 1; j <= ne; ++j)
      if (u(rng) > 0.3) {
        const double v = u(rng);
        t.g.add(n, j);
        t.a[static_cast<size_t>(n - 1) + static_cast<size_t>(j - 1) * n] = v;
        t.a[static_cast<size_t>(j - 1) + static_cast<size_t>(n - 1) * n] = v;
        rr += v * v;
      }
    t.a[static_cast<size_t>(n) * n - 1] = rr * 10.0;
  }
  p.n = t.g.n;
  natural(p.n, p.perm, p.invp);
  if (mmd_order) {
    graph eq = s.g;  // the equations only: the right-hand side stays last
    adjacency_rows_t a = to_rows(eq);
    Vec<int32_t> invp(ne), perm(ne);
    int64_t nofsub = 0;
    ggenmmd(ne, a.xadj, a.adjncy, invp, perm, 0, 2147483647, nofsub);
    for (int32_t k = 1; k <= ne; ++k) {
      p.perm(k) = perm(k);
      p.invp(perm(k)) = k;
    }
  }
  if (relax) {
    const adjacency_rows_t a = to_rows(t.g);
    postorder_etree(ne, a.xadj, a.adjncy, p.perm, p.invp);
  }
  symbolic(t.g, p.perm, p.invp, p.f);
  if (relax) relax_supernodes(p.f, p.n);
  const std::vector<double> b = permuted(t, p.perm);
  put_factor(b, p.n, p.f);
  p.zd = spd_inverse(Dense::from_colmajor(b.data(), ne, ne, p.n)).data();
  if (augmented) {
    p.x.assign(static_cast<size_t>(ne), 0.0);
    for (int32_t i = 0; i < ne; ++i)
      for (int32_t j = 0; j < ne; ++j)
        p.x[static_cast<size_t>(i)] += p.zd[i + static_cast<size_t>(j) * ne] * b[static_cast<size_t>(p.n - 1) + static_cast<size_t>(j) * p.n];
  }
  return p;
}

// ||Z - Zd|| / (m ||Zd|| eps) over the pattern of the factor within rows
// and columns 1..m.
double inverse_error(const factor_t& z, const std::vector<double>& zd, int32_t m) {
  double err = 0, big = 0;
  auto at = [&](int32_t i, int32_t j) { return zd[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * m]; };
  for (int32_t j = 1; j <= m; ++j) {
    big = std::max(big, std::abs(at(j, j)));
    err = std::max(err, std::abs(z.dia(j) - at(j, j)));
    for (int64_t p = z.ixvec1(j); p < z.ixvec1(j + 1); ++p) {
      const int32_t r = z.ixsub(z.ixvec2(j) + p - z.ixvec1(j));
      if (r > m) continue;
      err = std::max(err, std::abs(z.xspars(p) - at(r, j)));
    }
  }
  return err / (m * big * eps);
}

struct inverse_case {
  const char* name;
  std::vector<int32_t> blocks;
  int32_t links;
  bool mmd;
};

std::vector<int32_t> small_blocks(int32_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> size(1, 6);
  std::vector<int32_t> b(static_cast<size_t>(count));
  for (auto& x : b) x = size(rng);
  return b;
}

TEST_F(SpinverseTest, BothSchemesEqualTheDenseInverseOnThePattern) {
  const inverse_case cases[] = {
      {"one column", {1}, 0, false},
      {"diagonal", std::vector<int32_t>(30, 1), 0, false},
      {"dense", {60}, 0, false},
      {"small blocks, minimum degree", small_blocks(80, 5), 150, true},
      {"small blocks, natural", small_blocks(60, 6), 40, false},
      {"blocks of 1 to 100", {1, 37, 2, 64, 1, 5, 18, 1, 3, 100}, 60, false},
      {"blocks of 1 to 100, minimum degree", {1, 100, 9, 1, 45, 2, 70}, 90, true},
  };
  for (const bool relax : {false, true})
    for (const bool augmented : {false, true})
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (augmented ? ", with right-hand side" : "") + (relax ? ", relaxed" : ""));
        const spd_t s = random_spd(c.blocks, c.links, 17u + c.links);
        const problem p = make_problem(s, c.mmd, augmented, 3, relax);
        const int32_t m = s.g.n, iflag = augmented ? 1 : 0;
        if (!relax && c.blocks.size() > 1 && c.blocks.back() == 100) {
          int32_t smallest = m, largest = 0;
          for (int32_t k = 1; k <= p.f.nnode; ++k) {
            smallest = std::min(smallest, p.f.inode(k) - p.f.inode(k + 1));
            largest = std::max(largest, p.f.inode(k) - p.f.inode(k + 1));
          }
          EXPECT_EQ(smallest, 1);
          EXPECT_GE(largest, 100);
        }
        factor_t a = p.f, b = p.f;
        Vec<double> xa(p.n), xb(p.n);
        takainv_nodes(a, p.n, iflag, augmented ? &xa : nullptr);
        takaha_inverse(b, p.n, iflag, augmented ? &xb : nullptr);
        EXPECT_LT(inverse_error(a, p.zd, m), 1.0);
        EXPECT_LT(inverse_error(b, p.zd, m), 1.0);
        if (!augmented) continue;
        double xerr = 0, xbig = 0;
        for (int32_t j = 1; j <= m; ++j) {
          const double want = p.x[static_cast<size_t>(p.invp(j) - 1)];
          xbig = std::max(xbig, std::abs(want));
          xerr = std::max({xerr, std::abs(xa(p.invp(j)) - want), std::abs(xb(p.invp(j)) - want)});
        }
        if (xbig == 0) {
          EXPECT_EQ(xerr, 0.0);
        } else {
          EXPECT_LT(xerr / (m * xbig * eps), 1.0);
        }
        // the right-hand-side row keeps the factor (L, or U with D)
        const int32_t n = p.n;
        EXPECT_EQ(a.dia(n), p.f.dia(n));
        EXPECT_DOUBLE_EQ(b.dia(n), p.f.dia(n) * p.f.dia(n));
        for (int32_t j = 1; j < n; ++j)
          for (int64_t q = p.f.ixvec1(j); q < p.f.ixvec1(j + 1); ++q)
            if (p.f.ixsub(p.f.ixvec2(j) + q - p.f.ixvec1(j)) == n) {
              EXPECT_EQ(a.xspars(q), p.f.xspars(q));
              EXPECT_DOUBLE_EQ(b.xspars(q), p.f.xspars(q) / p.f.dia(j));
            }
      }
}

// The block of the inverse below a wide supernode is taken in panels when
// it is large; any panel width gives the same inverse.
TEST_F(SpinverseTest, PanelsOfTheBlockBelowGiveTheSameInverse) {
  const spd_t s = random_spd({1, 37, 2, 64, 1, 5, 18, 1, 3, 100}, 60, 77);
  const problem p = make_problem(s, false, false, 3);
  const int64_t saved = ordering_detail::z22_budget;
  for (const int64_t budget : {int64_t{1}, int64_t{40}, int64_t{1000}, saved}) {
    ordering_detail::z22_budget = budget;
    factor_t z = p.f;
    takainv_nodes(z, p.n, 0, nullptr);
    EXPECT_LT(inverse_error(z, p.zd, s.g.n), 1.0) << budget;
  }
  ordering_detail::z22_budget = saved;
}

// Wide supernodes are inverted by the team in tiles: tiles of a few
// columns (so that every block has many of them, with ragged edges) give
// the dense inverse, and every tiling gives bitwise the same inverse at 1,
// 2, 4 and 8 threads.
TEST_F(SpinverseTest, TeamTilesGiveTheInverseWhateverTheThreadCount) {
  const spd_t s = random_spd({1, 37, 2, 64, 1, 5, 18, 1, 3, 100}, 60, 77);
  const int32_t m = s.g.n;
  const int32_t saved_cols = ordering_detail::inv_team_cols, saved_tile = ordering_detail::inv_tile;
  const int64_t saved_budget = ordering_detail::z22_budget;
  const int32_t saved_slots = ordering_detail::inv_slots;
  const int old_threads = omp_get_max_threads();
  const struct {
    int32_t cols, tile;
    int64_t budget;
    int32_t slots;  // column buffers of L11: one or two are taken over many times
  } tilings[] = {{4, 7, saved_budget, 1},     {4, 7, saved_budget, 2},         {4, 16, 1000, saved_slots},
                 {4, 1, 40, saved_slots}, {48, 256, saved_budget, saved_slots}};
  for (const bool augmented : {false, true}) {
    const problem p = make_problem(s, true, augmented, 5);
    const int32_t iflag = augmented ? 1 : 0;
    for (const auto& t : tilings) {
      SCOPED_TRACE("team from " + std::to_string(t.cols) + " columns, tiles of " + std::to_string(t.tile) + ", " +
                   std::to_string(t.slots) + " column buffers" + (augmented ? ", with right-hand side" : ""));
      ordering_detail::inv_slots = t.slots;
      ordering_detail::inv_team_cols = t.cols;
      ordering_detail::inv_tile = t.tile;
      ordering_detail::z22_budget = t.budget;
      factor_t z1 = p.f;
      Vec<double> x1(p.n);
      omp_set_num_threads(1);
      takainv_nodes(z1, p.n, iflag, augmented ? &x1 : nullptr);
      EXPECT_LT(inverse_error(z1, p.zd, m), 1.0);
      for (const int threads : {2, 4, 8}) {
        factor_t z = p.f;
        Vec<double> x(p.n);
        omp_set_num_threads(threads);
        takainv_nodes(z, p.n, iflag, augmented ? &x : nullptr);
        EXPECT_EQ(z1.xspars.vec(), z.xspars.vec()) << threads << " threads";
        EXPECT_EQ(z1.dia.vec(), z.dia.vec()) << threads << " threads";
        if (augmented) { EXPECT_EQ(x1.vec(), x.vec()) << threads << " threads"; }
      }
    }
  }
  omp_set_num_threads(old_threads);
  ordering_detail::inv_team_cols = saved_cols;
  ordering_detail::inv_tile = saved_tile;
  ordering_detail::z22_budget = saved_budget;
  ordering_detail::inv_slots = saved_slots;
}

// The team's kernels (L11 inverted in tiles on column buffers, Z22 S21 in
// panels, W'W formed ahead of its write-back, the small nodes above the
// subtrees in waves below their parents, shared out among the threads)
// many times at 2, 4, 8 and 15 threads: blocks of just below, at and just
// above multiples of the tile, one or two column buffers taken over many
// times, narrow panels of the block below, the rows of a wave sorted or
// counted out. A missed wait shows only in some runs; every run must give
// the bytes of one thread.
using SpinverseStress = SpinverseTest;

TEST_F(SpinverseStress, EveryRunGivesTheInverseOfOneThread) {
  const int32_t saved_cols = ordering_detail::inv_team_cols, saved_tile = ordering_detail::inv_tile;
  const int64_t saved_budget = ordering_detail::z22_budget;
  const int32_t saved_slots = ordering_detail::inv_slots, saved_ratio = ordering_detail::sweep_count_ratio;
  const int old_threads = omp_get_max_threads();
  const struct {
    const char* name;
    std::vector<int32_t> blocks;
    int32_t links;
    bool mmd;
  } shapes[] = {
      {"blocks about multiples of 16", {47, 1, 48, 2, 49, 3, 63, 64, 65, 1, 97}, 80, false},
      {"minimum degree", {1, 37, 2, 64, 1, 5, 18, 1, 3, 100}, 60, true},
      // crossed single equations: above the subtrees a tree of hundreds of
      // small nodes, its branches done side by side
      {"crossed, minimum degree", std::vector<int32_t>(160, 1), 480, true},
      // nodes of 1 to 6 columns above the subtrees, their rows in the
      // supernodes of small nodes above them as well as in the wide ones
      {"crossed blocks of 1 to 6, minimum degree", small_blocks(120, 8), 420, true},
  };
  const struct {
    int32_t tile;
    int64_t budget;
    int32_t slots;
    int32_t count_ratio;  // 0: the rows of every wave sorted
  } tilings[] = {{16, saved_budget, 1, saved_ratio},
                 {16, 1000, 2, 0},
                 {7, 40, 3, saved_ratio},
                 {48, saved_budget, 4, saved_ratio}};
  for (const auto& sh : shapes) {
    const spd_t s = random_spd(sh.blocks, sh.links, 91);
    for (const bool augmented : {false, true}) {
      const problem p = make_problem(s, sh.mmd, augmented, 5);
      const int32_t iflag = augmented ? 1 : 0;
      for (const auto& t : tilings) {
        SCOPED_TRACE(std::string(sh.name) + ", tiles of " + std::to_string(t.tile) + ", " +
                     std::to_string(t.slots) + " column buffers, panels from " + std::to_string(t.budget) +
                     (t.count_ratio == 0 ? ", rows sorted" : "") + (augmented ? ", with right-hand side" : ""));
        ordering_detail::inv_team_cols = 32;  // the wide blocks by the team
        ordering_detail::inv_tile = t.tile;
        ordering_detail::z22_budget = t.budget;
        ordering_detail::inv_slots = t.slots;
        ordering_detail::sweep_count_ratio = t.count_ratio;
        const auto invert = [&](int threads, Vec<double>& x) {
          factor_t z = p.f;
          x.alloc(p.n);
          omp_set_num_threads(threads);
          takainv_nodes(z, p.n, iflag, augmented ? &x : nullptr);
          return z;
        };
        Vec<double> x1, x;
        const factor_t z1 = invert(1, x1);
        EXPECT_LT(inverse_error(z1, p.zd, s.g.n), 1.0);
        int differ = 0;
        for (const int threads : {2, 4, 8, 15})
          for (int run = 0; run < 3; ++run) {
            const factor_t z = invert(threads, x);
            differ += z.xspars.vec() != z1.xspars.vec() || z.dia.vec() != z1.dia.vec() || x.vec() != x1.vec();
          }
        EXPECT_EQ(differ, 0) << "runs unlike the one-thread inverse";
      }
    }
  }
  omp_set_num_threads(old_threads);
  ordering_detail::inv_team_cols = saved_cols;
  ordering_detail::inv_tile = saved_tile;
  ordering_detail::z22_budget = saved_budget;
  ordering_detail::inv_slots = saved_slots;
  ordering_detail::sweep_count_ratio = saved_ratio;
}

// The plan of the inverse (subtrees, waves, buffers) is kept from one call
// to the next. Every call after another one, of the same pattern with other
// values, of another pattern of the same order, of the same pattern with
// the last row inverted or not, or at another thread count, gives bit for
// bit the inverse of a call made after an unrelated problem (a fresh plan),
// and the dense inverse.
TEST_F(SpinverseStress, AKeptPlanServesItsOwnStructureOnly) {
  const std::vector<int32_t> blocks = small_blocks(90, 12);
  const spd_t a = random_spd(blocks, 260, 41);
  spd_t a2 = a;  // the pattern of a, other values
  const int32_t ne = a.g.n;
  for (int32_t j = 0; j < ne; ++j) a2.a[static_cast<size_t>(j) * (ne + 1)] *= 1.75;
  const problem pa = make_problem(a, true, true, 5), pa2 = make_problem(a2, true, true, 5);
  ASSERT_EQ(pa.f.ixsub.vec(), pa2.f.ixsub.vec());
  // another pattern of the same order and as many supernodes
  problem pb;
  for (uint32_t seed = 43; seed < 443 && pb.n == 0; ++seed) {
    problem q = make_problem(random_spd(blocks, 260, seed), true, true, 5);
    if (q.f.nnode == pa.f.nnode && q.f.ixsub.vec() != pa.f.ixsub.vec()) pb = std::move(q);
  }
  ASSERT_EQ(pb.n, pa.n);
  const problem other = make_problem(random_spd({3, 1, 7}, 4, 9), false, false, 5);
  const int old_threads = omp_get_max_threads();
  const auto invert = [](const problem& p, int32_t iflag, int threads) {
    factor_t z = p.f;
    Vec<double> x(p.n);
    omp_set_num_threads(threads);
    takainv_nodes(z, p.n, iflag, iflag == 1 ? &x : nullptr);
    return z;
  };
  const struct {
    const char* name;
    const problem *before, *after;
    int32_t iflag_before, iflag_after;
    int threads_before;  // 0: those of the call after
  } cases[] = {
      {"the same pattern, other values", &pa, &pa2, 1, 1, 0},
      {"another pattern", &pa, &pb, 1, 1, 0},
      {"another pattern, back", &pb, &pa, 1, 1, 0},
      {"the last row inverted after", &pa, &pa, 1, 0, 0},
      {"the last row not inverted after", &pa, &pa, 0, 1, 0},
      {"the same problem at one thread before", &pa, &pa, 1, 1, 1},
      {"the same problem at 15 threads before", &pb, &pb, 1, 1, 15},
  };
  for (const auto& c : cases)
    for (const int threads : {1, 2, 4, 8, 15}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      invert(other, 0, threads);
      const factor_t fresh = invert(*c.after, c.iflag_after, threads);
      invert(*c.before, c.iflag_before, c.threads_before > 0 ? c.threads_before : threads);
      const factor_t kept = invert(*c.after, c.iflag_after, threads);
      EXPECT_EQ(kept.xspars.vec(), fresh.xspars.vec());
      EXPECT_EQ(kept.dia.vec(), fresh.dia.vec());
      if (c.iflag_after == 1) { EXPECT_LT(inverse_error(kept, c.after->zd, ne), 1.0); }
    }
  omp_set_num_threads(old_threads);
}

TEST_F(SpinverseTest, SupernodesOfTheFactor) {
  const struct {
    const char* name;
    std::vector<int32_t> blocks;
    int32_t links, nnode, largest;
  } cases[] = {
      {"diagonal", std::vector<int32_t>(9, 1), 0, 9, 1},
      {"dense", {12}, 0, 1, 12},
      {"one column", {1}, 0, 1, 1},
      {"blocks 3, 1, 2", {3, 1, 2}, 0, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const spd_t s = random_spd(c.blocks, c.links, 1);
    Vec<int32_t> perm, invp;
    natural(s.g.n, perm, invp);
    factor_t f;
    symbolic(s.g, perm, invp, f);
    clear_screen();
    count_nodes(f, s.g.n);
    EXPECT_EQ(f.nnode, c.nnode);
    EXPECT_EQ(f.inode(1), s.g.n);
    EXPECT_EQ(f.inode(f.nnode + 1), 0);
    auto line = [](std::string label, int64_t v) { return padto(" " + label, 51) + "=" + fmt_i(v, 13) + "\n"; };
    EXPECT_EQ(screen_text(), line("\"Super-nodes\" :  No. of nodes", c.nnode) +
                                 line("                 Max. size ", c.largest));
  }
  // 2 x 2: one supernode and the dense inverse; without the element two and
  // the reciprocals
  for (const bool joined : {true, false}) {
    graph g;
    g.n = 2;
    if (joined) g.add(2, 1);
    Vec<int32_t> perm, invp;
    natural(2, perm, invp);
    factor_t f;
    symbolic(g, perm, invp, f);
    put_factor({4, joined ? 2.0 : 0.0, joined ? 2.0 : 0.0, 3}, 2, f);
    factor_t h = f;
    takainv_nodes(f, 2, 0, nullptr);
    takaha_inverse(h, 2, 0, nullptr);
    EXPECT_EQ(f.nnode, joined ? 1 : 2);
    for (const factor_t* z : {&f, &h}) {
      EXPECT_NEAR(z->dia(1), joined ? 0.375 : 0.25, 1e-15);
      EXPECT_NEAR(z->dia(2), joined ? 0.5 : 1.0 / 3.0, 1e-15);
      if (joined) {
        EXPECT_NEAR(z->xspars(1), -0.25, 1e-15);
      }
    }
  }
}

// A re-ordering gives the factor another structure: the partition must
// follow it, or the supernodal inverse reads blocks that are not there.
TEST_F(SpinverseTest, PartitionFollowsEveryNewStructure) {
  const spd_t s = random_spd({20, 1, 1, 15, 3, 1, 30}, 40, 9);
  problem p = make_problem(s, false, false, 1);
  const std::vector<int32_t> natural_nodes = p.f.inode.vec();
  // the same storage ordered anew by minimum degree
  const problem q = make_problem(s, true, false, 1);
  adjacency_rows_t a = to_rows(s.g);
  p.f.ixsub.alloc(q.f.maxsub + 10);
  p.f.maxsub = q.f.maxsub + 10;
  int32_t status = 0;
  ssmbfct(s.g.n, a.xadj, a.adjncy, q.perm, q.invp, p.f, status);
  EXPECT_EQ(p.f.inode.vec(), q.f.inode.vec());
  EXPECT_EQ(p.f.nnode, q.f.nnode);
  EXPECT_NE(p.f.inode.vec(), natural_nodes);
  put_factor(permuted(s, q.perm), s.g.n, p.f);
  takainv_nodes(p.f, s.g.n, 0, nullptr);
  EXPECT_LT(inverse_error(p.f, q.zd, s.g.n), 1.0);
  // a partition that does not belong to the structure is not used
  problem r = make_problem(s, true, false, 1);
  r.f.inode.alloc(3);
  r.f.nnode = 2;
  takainv_nodes(r.f, s.g.n, 0, nullptr);
  EXPECT_LT(inverse_error(r.f, r.zd, s.g.n), 1.0);
}

TEST_F(SpinverseTest, TheFactorisationsBlockIsLeftAlone) {
  const spd_t s = random_spd({40, 2, 10, 1, 25}, 30, 4);
  problem p = make_problem(s, false, false, 2);
  p.f.ttt2.alloc(25, 25);  // the factorisation's last diagonal block, still held
  p.f.ttt2.fill(7.5);
  p.f.fff2.alloc(3, 3);
  p.f.fff2.fill(-1.0);
  takainv_nodes(p.f, s.g.n, 0, nullptr);
  EXPECT_LT(inverse_error(p.f, p.zd, s.g.n), 1.0);
  EXPECT_EQ(p.f.ttt2.size(), 625);
  EXPECT_TRUE(std::all_of(p.f.ttt2.begin(), p.f.ttt2.end(), [](double v) { return v == 7.5; }));
  EXPECT_TRUE(std::all_of(p.f.fff2.begin(), p.f.fff2.end(), [](double v) { return v == -1.0; }));
}

TEST_F(SpinverseTest, ASingularDiagonalBlockStops) {
  const spd_t s = random_spd({5, 3}, 2, 8);
  problem p = make_problem(s, false, false, 2);
  p.f.dia(2) = 0.0;
  // by one thread, and by the team
  const int32_t saved = ordering_detail::inv_team_cols;
  for (const int32_t cols : {saved, 4}) {
    ordering_detail::inv_team_cols = cols;
    factor_t z = p.f;
    EXPECT_STOP(takainv_nodes(z, s.g.n, 0, nullptr), "\"TAKAHA\": Routine DPOTRI returned error code");
  }
  ordering_detail::inv_team_cols = saved;
}

}  // namespace
}  // namespace tvn::test
