// The elimination tree's postorder of an ordering and the relaxed
// amalgamation of the supernodes of a symbolic factorisation.
//
// Fill-reducing orderings leave most supernodes of an animal model a few
// columns wide, and the factorisation and the inverse pay a fixed cost per
// supernode. Postordered, a parent follows its last child; a child whose
// parent begins right after it is merged into it when the explicit zeros
// this adds to the pattern stay a small share of the merged supernode, so
// the kernels run on fewer, wider dense blocks.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <omp.h>

#include "ordering/ordering.h"
#include "ordering/work.h"

namespace tvn {

using ordering_detail::alloc_named;
using ordering_detail::alloc_named_touched;

template <class P>
void postorder_etree(int32_t m, const Vec<P>& xadjv, const Vec<int32_t>& adjv, Vec<int32_t>& permv,
                     Vec<int32_t>& invpv, order_tree_t* tree) {
  if (tree != nullptr) *tree = order_tree_t{};
  if (m < 2) return;
  const P* xadj = xadjv.data();
  const int32_t* adjncy = adjv.data();
  int32_t* perm = permv.data();
  int32_t* invp = invpv.data();
  std::vector<int32_t> parent;
  std::vector<int64_t> count;
  ordering_detail::etree_counts_kept(m, xadj, adjncy, perm, invp, false, parent, count);
  std::vector<int32_t> mark;
  alloc_named(mark, int64_t{m} + 1, "ETREE");
  // children by ascending rows, ties by position, so that the child with
  // the most rows, the one a merge pads least, comes right before its
  // parent; roots by position. A tree already so postordered keeps its order.
  // (a counting sort: the rows of a column are fewer than m)
  std::vector<int32_t> byrows(static_cast<size_t>(m));
  {
    const auto key = [&](int32_t k) { return static_cast<size_t>(std::clamp<int64_t>(count[static_cast<size_t>(k)], 0, m)); };
    std::vector<int32_t>& start = mark;
    for (int32_t k = 1; k <= m; ++k) ++start[key(k)];
    int32_t sum = 0;
    for (int32_t& s : start) {
      const int32_t c = s;
      s = sum;
      sum += c;
    }
    for (int32_t k = 1; k <= m; ++k) byrows[static_cast<size_t>(start[key(k)]++)] = k;
  }
  std::vector<int32_t>& head = mark;
  std::vector<int32_t> next, order, stack;
  std::fill(head.begin(), head.end(), 0);
  alloc_named(next, int64_t{m} + 1, "ETREE");
  for (size_t x = byrows.size(); x-- > 0;) {
    const int32_t k = byrows[x];
    const int32_t p = parent[static_cast<size_t>(k)];
    if (p == 0) continue;
    next[static_cast<size_t>(k)] = head[static_cast<size_t>(p)];
    head[static_cast<size_t>(p)] = k;
  }
  std::vector<int32_t>().swap(byrows);
  if (tree == nullptr) std::vector<int64_t>().swap(count);
  order.reserve(static_cast<size_t>(m));
  for (int32_t r = 1; r <= m; ++r) {
    if (parent[static_cast<size_t>(r)] != 0) continue;
    stack.push_back(r);
    while (!stack.empty()) {
      const int32_t v = stack.back();
      const int32_t c = head[static_cast<size_t>(v)];
      if (c != 0) {
        head[static_cast<size_t>(v)] = next[static_cast<size_t>(c)];
        stack.push_back(c);
      } else {
        stack.pop_back();
        order.push_back(v);
      }
    }
  }
  if (tree != nullptr) {
    // the same tree on the new positions (mark: old position -> new)
    std::vector<int32_t>& at = mark;
    const int32_t placed = static_cast<int32_t>(order.size());
#pragma omp parallel for schedule(static) if (m >= 65536)
    for (int32_t t = 0; t < placed; ++t) at[static_cast<size_t>(order[static_cast<size_t>(t)])] = t + 1;
    tree->m = m;
    alloc_named_touched(tree->parent, int64_t{m} + 1, "ETREE");
    alloc_named_touched(tree->count, int64_t{m} + 1, "ETREE");
#pragma omp parallel for schedule(static) if (m >= 65536)
    for (int32_t t = 1; t <= m; ++t) {
      const size_t old = static_cast<size_t>(order[static_cast<size_t>(t - 1)]);
      const int32_t p = parent[old];
      tree->parent[static_cast<size_t>(t)] = p == 0 ? 0 : at[static_cast<size_t>(p)];
      tree->count[static_cast<size_t>(t)] = count[old];
    }
  }
  // new position t holds the node at old position order[t-1]
  const int32_t placed = static_cast<int32_t>(order.size());
#pragma omp parallel if (m >= 65536)
  {
#pragma omp for schedule(static)
    for (int32_t t = 0; t < placed; ++t) next[static_cast<size_t>(t) + 1] = perm[order[static_cast<size_t>(t)] - 1];
#pragma omp for schedule(static)
    for (int32_t t = 1; t <= m; ++t) {
      perm[t - 1] = next[static_cast<size_t>(t)];
      invp[perm[t - 1] - 1] = t;
    }
  }
}

template void postorder_etree(int32_t, const Vec<int32_t>&, const Vec<int32_t>&, Vec<int32_t>&,
                              Vec<int32_t>&, order_tree_t*);
template void postorder_etree(int32_t, const Vec<int64_t>&, const Vec<int32_t>&, Vec<int32_t>&,
                              Vec<int32_t>&, order_tree_t*);

namespace {

// Operations of the elimination of a column with l rows below its diagonal.
inline double column_ops(double l) { return 0.5 * l * (l + 3.0); }

// Operations of a full supernode of ns columns over v rows below it.
double full_ops(double ns, double v) {
  // sum of m (m + 3) / 2 for m = v .. v + ns - 1
  const auto s1 = [](double x) { return 0.5 * x * (x + 1.0); };
  const auto s2 = [](double x) { return x * (x + 1.0) * (2.0 * x + 1.0) / 6.0; };
  const double hi = v + ns - 1.0, lo = v - 1.0;
  return 0.5 * ((s2(hi) - s2(lo)) + 3.0 * (s1(hi) - s1(lo)));
}

// A child joins its parent when the merged supernode has at most
// small_cols columns and the zeros add at most node_ops operations (about
// the fixed cost of a supernode in the kernels) or less than zshare[0] of
// its operations, or at most mid_cols columns with less than zshare[1], or
// any number with less than zshare[2]. Shares of operations rather than of
// entries: a zero row below a supernode costs the square of its rows.
constexpr int32_t small_cols = 16, mid_cols = 48;
constexpr double node_ops = 2.0e4;
constexpr double zshare[3] = {0.5, 0.1, 0.05};

bool worth_merging(int64_t ns, double added, double ops) {
  const double z = ops > 0 ? added / ops : 0.0;
  return (ns <= small_cols && (added <= node_ops || z < zshare[0])) || (ns <= mid_cols && z < zshare[1]) ||
         z < zshare[2];
}

}  // namespace

void relax_supernodes(factor_t& f, int32_t n, bool partitioned) {
  if (!partitioned) supernode_partition(f, n);
  const int32_t nn = f.nnode;
  if (nn < 2) return;
  // the loops over the supernodes and over the groups by the team: each
  // takes what it reads of one supernode or group and writes its own
  const bool team = nn >= 4096;
  const int64_t* x1o = f.ixvec1.data();  // column c at [c - 1]
  const int64_t* x2o = f.ixvec2.data();
  const int32_t* subo = f.ixsub.data();
  const auto len = [x1o](int32_t c) { return x1o[c] - x1o[c - 1]; };
  // supernode s = 0 .. nn-1 in ascending columns: lo[s]+1 .. hi[s]
  std::vector<int32_t> lo, hi, node_of, parent;
  alloc_named(lo, nn, "RELAX");
  alloc_named(hi, nn, "RELAX");
  alloc_named(parent, nn, "RELAX", -1);
  alloc_named_touched(node_of, int64_t{n} + 1, "RELAX");
#pragma omp parallel for schedule(static) if (team)
  for (int32_t d = 1; d <= nn; ++d) {
    const size_t s = static_cast<size_t>(nn - d);
    hi[s] = f.inode(d);
    lo[s] = f.inode(d + 1);
    for (int32_t c = lo[s] + 1; c <= hi[s]; ++c) node_of[static_cast<size_t>(c)] = static_cast<int32_t>(s);
  }
  // per group (kept at its lowest supernode): columns, operations of the
  // exact pattern, rows below its top column
  std::vector<int64_t> gcols, gbelow;
  std::vector<double> gops;
  alloc_named(gcols, nn, "RELAX");
  alloc_named(gops, nn, "RELAX");
  alloc_named(gbelow, nn, "RELAX");
#pragma omp parallel for schedule(dynamic, 1024) if (team)
  for (int32_t si = 0; si < nn; ++si) {
    const size_t s = static_cast<size_t>(si);
    gcols[s] = hi[s] - lo[s];
    double e = 0;
    for (int32_t c = lo[s] + 1; c <= hi[s]; ++c) e += column_ops(static_cast<double>(len(c)));
    gops[s] = e;
    gbelow[s] = len(hi[s]);
    if (gbelow[s] > 0) parent[s] = node_of[static_cast<size_t>(subo[x2o[hi[s] - 1] - 1])];
  }
  // from the top down, each supernode into the group of its parent when
  // the parent is the supernode right after it (a group is kept at its
  // lowest supernode). Joining a group through a parent higher up in it, as
  // some libraries do, pads more: on animal models the kernels lost more to
  // the zeros than they gained from the fewer supernodes.
  std::vector<char> joins;
  alloc_named(joins, nn, "RELAX");
  for (int32_t s = nn - 2; s >= 0; --s) {
    const size_t a = static_cast<size_t>(s), b = a + 1;
    if (parent[a] != s + 1) continue;
    const int64_t ns = gcols[a] + gcols[b];
    const int64_t v = gbelow[b];
    const double ops = full_ops(static_cast<double>(ns), static_cast<double>(v));
    const double exact = gops[a] + gops[b];
    if (!worth_merging(ns, ops - exact, ops)) continue;
    joins[a] = 1;
    gcols[a] = ns;
    gops[a] = exact;
    gbelow[a] = v;
  }
  // the merged groups, columns first .. top, in ascending columns: every
  // column holds the diagonal block above it and the rows below the
  // group's top column; subscripts appended once per group, from base on
  std::vector<int32_t> gfirst, gtop;
  std::vector<int64_t> base;
  int64_t extra = 0;
  for (int32_t s = 0; s < nn;) {
    int32_t e = s;
    while (joins[static_cast<size_t>(e)]) ++e;
    if (e > s) {
      const int32_t g = hi[static_cast<size_t>(e)], c = lo[static_cast<size_t>(s)] + 1;
      gfirst.push_back(c);
      gtop.push_back(g);
      base.push_back(f.maxsub + extra + 1);
      extra += (g - c) + len(g);
    }
    s = e + 1;
  }
  if (extra == 0) return;
  const int64_t oldsub = f.maxsub;
  const int64_t ng = static_cast<int64_t>(gfirst.size());
  std::vector<int32_t> top;  // top column of the group of column c, 0 when unmerged
  alloc_named_touched(top, int64_t{n} + 1, "RELAX");
  Vec<int64_t> x1, x2;
  Vec<int32_t> sub;
  alloc_named_touched(x1, int64_t{n} + 1, "all ixvec1");
  alloc_named_touched(x2, int64_t{n} + 1, "all ixvec2");
  alloc_named_touched(sub, oldsub + extra, "IXSUB");
  int64_t* x1n = x1.data();  // column c at [c - 1]
  int64_t* x2n = x2.data();
  int32_t* subn = sub.data();  // position p at [p - 1]
  constexpr int64_t block = int64_t{1} << 16;
  const int64_t nblocks = (oldsub + block - 1) / block;
#pragma omp parallel if (team)
  {
#pragma omp for schedule(static) nowait
    for (int64_t b = 0; b < nblocks; ++b)
      std::copy(subo + b * block, subo + std::min(oldsub, (b + 1) * block), subn + b * block);
#pragma omp for schedule(dynamic, 256)
    for (int64_t i = 0; i < ng; ++i) {
      const int32_t c = gfirst[static_cast<size_t>(i)], g = gtop[static_cast<size_t>(i)];
      int64_t q = base[static_cast<size_t>(i)] - 1;
      for (int32_t r = c + 1; r <= g; ++r) subn[q++] = r;
      const int64_t vg = len(g);
      std::copy(subo + (x2o[g - 1] - 1), subo + (x2o[g - 1] - 1 + vg), subn + q);
      for (int32_t k = c; k <= g; ++k) {
        x2n[k - 1] = base[static_cast<size_t>(i)] + (k - c);
        top[static_cast<size_t>(k)] = g;
      }
    }
#pragma omp for schedule(static)
    for (int32_t c = 1; c <= n; ++c)
      if (top[static_cast<size_t>(c)] == 0) x2n[c - 1] = x2o[c - 1];
  }
  x1n[0] = 1;
  for (int32_t c = 1; c <= n; ++c) {
    const int32_t g = top[static_cast<size_t>(c)];
    x1n[c] = x1n[c - 1] + (g == 0 ? len(c) : (g - c) + len(g));
  }
  const int64_t q = oldsub + extra;
  x2(n) = q;
  x2(n + 1) = q;
  f.ixvec1 = std::move(x1);
  f.ixvec2 = std::move(x2);
  f.ixsub = std::move(sub);
  f.maxlnz = f.ixvec1(n) - 1;
  f.maxsub = q;
  supernode_partition(f, n);
}

}  // namespace tvn
