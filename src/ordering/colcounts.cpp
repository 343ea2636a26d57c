// Column counts of the Cholesky factor of an ordered structure without
// forming its pattern: the elimination tree, then the row subtrees walked
// by the team (every row's neighbours up the tree), each column counting
// the rows that reach it, or in one thread the counts from the leaves of the
// row subtrees. The operation count is that of factor_opcount on the
// pattern the symbolic factorisation would give, so two orders can be
// compared before either is factorised. The tree and counts of the order
// counted last are kept for the postorder of the symbolic factorisation,
// which asks for those of the same order on the same structure.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "ordering/ordering.h"
#include "ordering/work.h"

namespace tvn {

using ordering_detail::alloc_named;

namespace ordering_detail {

namespace {

// Column counts from the leaves of the row subtrees (Gilbert, Ng and
// Peyton) in one thread, in time about linear in the entries: a postorder
// of the tree, the first descendant of every column, and for each row its
// leaves in postorder, the count of the least common ancestor of two
// consecutive leaves dropping by one.
template <class P>
void leaf_counts(int32_t m, const P* xadj, const int32_t* adjncy, const int32_t* perm, const int32_t* invp,
                 const std::vector<int32_t>& parent, std::vector<int64_t>& count) {
  const auto at = [](int32_t k) { return static_cast<size_t>(k); };
  // a postorder: children in lists, depth first from each root
  std::vector<int32_t> head, next, post, stack;
  alloc_named(head, int64_t{m} + 1, "ETREE");
  alloc_named(next, int64_t{m} + 1, "ETREE");
  alloc_named(post, int64_t{m} + 1, "ETREE");
  alloc_named(stack, int64_t{m} + 1, "ETREE");
  for (int32_t j = m; j >= 1; --j) {
    const int32_t p = parent[at(j)];
    if (p == 0) continue;
    next[at(j)] = head[at(p)];
    head[at(p)] = j;
  }
  int32_t npost = 0;
  for (int32_t r = 1; r <= m; ++r) {
    if (parent[at(r)] != 0) continue;
    int32_t top = 0;
    stack[0] = r;
    while (top >= 0) {
      const int32_t v = stack[at(top)];
      const int32_t c = head[at(v)];
      if (c == 0) {
        --top;
        post[at(++npost)] = v;
      } else {
        head[at(v)] = next[at(c)];
        stack[at(++top)] = c;
      }
    }
  }
  std::vector<int32_t>().swap(stack);
  std::vector<int32_t>().swap(next);
  // first descendant of each column in the postorder (0: none yet); the
  // count differences, diagonal included
  std::vector<int32_t>& first = head;
  std::vector<int32_t> maxfirst, prevleaf, ancestor;
  std::vector<int64_t> delta;
  alloc_named(maxfirst, int64_t{m} + 1, "ETREE");
  alloc_named(prevleaf, int64_t{m} + 1, "ETREE");
  alloc_named(ancestor, int64_t{m} + 1, "ETREE");
  alloc_named(delta, int64_t{m} + 1, "ETREE");
  std::fill(first.begin(), first.end(), 0);
  for (int32_t k = 1; k <= m; ++k) {
    int32_t j = post[at(k)];
    delta[at(j)] = first[at(j)] == 0 ? 1 : 0;
    for (; j != 0 && first[at(j)] == 0; j = parent[at(j)]) first[at(j)] = k;
  }
  for (int32_t i = 1; i <= m; ++i) ancestor[at(i)] = i;
  for (int32_t k = 1; k <= m; ++k) {
    const int32_t j = post[at(k)];
    const int32_t pj = parent[at(j)];
    if (pj != 0) --delta[at(pj)];
    const int32_t node = perm[j - 1];
    for (P p = xadj[node - 1]; p < xadj[node]; ++p) {
      const int32_t i = invp[adjncy[p - 1] - 1];
      // is j a leaf of row i's subtree, and which one
      if (i <= j || i > m || first[at(j)] <= maxfirst[at(i)]) continue;
      maxfirst[at(i)] = first[at(j)];
      const int32_t jprev = prevleaf[at(i)];
      prevleaf[at(i)] = j;
      ++delta[at(j)];
      if (jprev == 0) continue;
      // a later leaf: the count of the least common ancestor drops
      int32_t q = jprev;
      while (q != ancestor[at(q)]) q = ancestor[at(q)];
      for (int32_t s = jprev; s != q;) {
        const int32_t up = ancestor[at(s)];
        ancestor[at(s)] = q;
        s = up;
      }
      --delta[at(q)];
    }
    if (pj != 0) ancestor[at(j)] = pj;
  }
  // children before parents in position order: the counts from the leaves up
  alloc_named(count, int64_t{m} + 1, "ETREE");
  for (int32_t j = 1; j <= m; ++j) count[at(j)] += delta[at(j)];
  for (int32_t j = 1; j <= m; ++j) {
    const int32_t p = parent[at(j)];
    if (p != 0) count[at(p)] += count[at(j)];
  }
  for (int32_t j = 1; j <= m; ++j) count[at(j)] -= 1;
}

}  // namespace

template <class P>
int64_t neighbours_by_position(int32_t m, const P* xadj, const int32_t* adjncy, const int32_t* perm,
                               const int32_t* invp, bool after, std::vector<int64_t>& ptr,
                               std::vector<int32_t>& pos) {
  const auto wanted = [after](int32_t i, int32_t k) { return after ? i > k : i < k; };
  alloc_named(ptr, int64_t{m} + 2, "ETREE");
  int64_t entries = 0;
#pragma omp parallel for schedule(static) reduction(+ : entries)
  for (int32_t k = 1; k <= m; ++k) {
    const int32_t node = perm[k - 1];
    int64_t c = 0;
    for (P j = xadj[node - 1]; j < xadj[node]; ++j) c += wanted(invp[adjncy[j - 1] - 1], k);
    ptr[static_cast<size_t>(k) + 1] = c;
    entries += xadj[node] - xadj[node - 1];
  }
  ptr[1] = 0;
  for (int32_t k = 1; k <= m; ++k) ptr[static_cast<size_t>(k) + 1] += ptr[static_cast<size_t>(k)];
  alloc_named(pos, ptr[static_cast<size_t>(m) + 1], "ETREE");
#pragma omp parallel for schedule(static)
  for (int32_t k = 1; k <= m; ++k) {
    const int32_t node = perm[k - 1];
    int64_t q = ptr[static_cast<size_t>(k)];
    for (P j = xadj[node - 1]; j < xadj[node]; ++j) {
      const int32_t i = invp[adjncy[j - 1] - 1];
      if (wanted(i, k)) pos[static_cast<size_t>(q++)] = i;
    }
  }
  return entries;
}

template int64_t neighbours_by_position(int32_t, const int32_t*, const int32_t*, const int32_t*, const int32_t*,
                                        bool, std::vector<int64_t>&, std::vector<int32_t>&);
template int64_t neighbours_by_position(int32_t, const int64_t*, const int32_t*, const int32_t*, const int32_t*,
                                        bool, std::vector<int64_t>&, std::vector<int32_t>&);

template <class P>
void etree_counts(int32_t m, const P* xadj, const int32_t* adjncy, const int32_t* perm, const int32_t* invp,
                  std::vector<int32_t>& parent, std::vector<int64_t>& count) {
  // the neighbours of each position before it, read in sequence below
  std::vector<int64_t> lo;
  std::vector<int32_t> below;
  const int64_t entries = neighbours_by_position(m, xadj, adjncy, perm, invp, false, lo, below);
  // the tree of the leading m positions (Liu: path compression over the
  // ancestors found so far)
  std::vector<int32_t> anc;
  alloc_named(parent, int64_t{m} + 1, "ETREE");
  alloc_named(anc, int64_t{m} + 1, "ETREE");
  for (int32_t k = 1; k <= m; ++k) {
    for (int64_t j = lo[static_cast<size_t>(k)]; j < lo[static_cast<size_t>(k) + 1]; ++j) {
      int32_t i = below[static_cast<size_t>(j)];
      for (;;) {
        const int32_t a = anc[static_cast<size_t>(i)];
        if (a == k) break;
        anc[static_cast<size_t>(i)] = k;
        if (a == 0) {
          parent[static_cast<size_t>(i)] = k;
          break;
        }
        i = a;
      }
    }
  }
  // the rows of each column of the factor (row subtrees: from every
  // neighbour of row k up the tree to the first column already met for k).
  // The rows are independent: the team takes them in small blocks as it
  // goes (the last rows, of a dense block, take many steps each), each
  // thread with marks and counts of its own, summed in thread order: sums
  // of integers, the same however the blocks fall. The walk takes a step
  // per entry of the factor: beyond half as many steps per thread as the
  // structure has entries, the single-thread count from the leaves costs
  // about as much, and it is taken instead (the same counts).
  const int nteam = std::max(1, std::min(omp_get_max_threads(), m / 4096));
  if (nteam == 1) {
    std::vector<int32_t>().swap(anc);
    std::vector<int32_t>().swap(below);
    std::vector<int64_t>().swap(lo);
    leaf_counts(m, xadj, adjncy, perm, invp, parent, count);
    return;
  }
  const int64_t budget = int64_t{nteam} * (entries + m) / 2;
  std::atomic<int64_t> steps{0};
  std::atomic<bool> over{false};
  std::vector<std::vector<int32_t>> marks(static_cast<size_t>(nteam)), counts(static_cast<size_t>(nteam));
  marks[0].swap(anc);
  std::fill(marks[0].begin(), marks[0].end(), 0);
  for (int t = 1; t < nteam; ++t) alloc_named(marks[static_cast<size_t>(t)], int64_t{m} + 1, "ETREE");
  for (int t = 0; t < nteam; ++t) alloc_named(counts[static_cast<size_t>(t)], int64_t{m} + 1, "ETREE");
#pragma omp parallel num_threads(nteam)
  {
    std::vector<int32_t>& mark = marks[static_cast<size_t>(omp_get_thread_num())];
    std::vector<int32_t>& cnt = counts[static_cast<size_t>(omp_get_thread_num())];
    int64_t mine = 0;
#pragma omp for schedule(dynamic, 256)
    for (int32_t k = 1; k <= m; ++k) {
      if (mine >= 65536) {
        if (steps.fetch_add(mine, std::memory_order_relaxed) + mine > budget)
          over.store(true, std::memory_order_relaxed);
        mine = 0;
      }
      if (over.load(std::memory_order_relaxed)) continue;
      mark[static_cast<size_t>(k)] = k;
      for (int64_t j = lo[static_cast<size_t>(k)]; j < lo[static_cast<size_t>(k) + 1]; ++j) {
        const int32_t i = below[static_cast<size_t>(j)];
        for (int32_t c = i; mark[static_cast<size_t>(c)] != k; c = parent[static_cast<size_t>(c)]) {
          mark[static_cast<size_t>(c)] = k;
          ++cnt[static_cast<size_t>(c)];
          ++mine;
        }
      }
    }
  }
  std::vector<int32_t>().swap(below);
  std::vector<int64_t>().swap(lo);
  if (over.load()) {
    marks.clear();
    counts.clear();
    leaf_counts(m, xadj, adjncy, perm, invp, parent, count);
    return;
  }
  alloc_named(count, int64_t{m} + 1, "ETREE");
  for (int t = 0; t < nteam; ++t) {
    const std::vector<int32_t>& cnt = counts[static_cast<size_t>(t)];
    for (int32_t c = 1; c <= m; ++c) count[static_cast<size_t>(c)] += cnt[static_cast<size_t>(c)];
    std::vector<int32_t>().swap(counts[static_cast<size_t>(t)]);
    std::vector<int32_t>().swap(marks[static_cast<size_t>(t)]);
  }
}

template void etree_counts(int32_t, const int32_t*, const int32_t*, const int32_t*, const int32_t*,
                           std::vector<int32_t>&, std::vector<int64_t>&);
template void etree_counts(int32_t, const int64_t*, const int32_t*, const int32_t*, const int32_t*,
                           std::vector<int32_t>&, std::vector<int64_t>&);

namespace {

// The tree and counts kept by the last call of etree_counts_kept that kept
// them, with the digest of what they were formed from.
struct kept_counts_t {
  bool valid = false;
  int32_t m = 0;
  uint64_t key = 0;
  std::vector<int32_t> parent;
  std::vector<int64_t> count;
};
kept_counts_t kept_counts;

// Digest of what etree_counts reads of the leading m positions: per node
// of such a position the node, its position and the positions (up to m) of
// its neighbours, in the order of the structure; the nodes taken in their
// order (the structure read in sequence, only the positions looked up), in
// blocks digested by the team and chained in block order, the same at any
// thread count.
template <class P>
uint64_t counts_key(int32_t m, const P* xadj, const int32_t* adjncy, const int32_t* perm, const int32_t* invp) {
  // the nodes up to the last of the leading positions
  int32_t nodes = 0;
#pragma omp parallel for schedule(static) reduction(max : nodes)
  for (int32_t k = 1; k <= m; ++k) nodes = std::max(nodes, perm[k - 1]);
  constexpr int32_t block = 1 << 14;
  const int32_t nb = (nodes + block - 1) / block;
  std::vector<uint64_t> part(static_cast<size_t>(nb));
  const auto mix = [](uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ULL; };
#pragma omp parallel for schedule(static)
  for (int32_t b = 0; b < nb; ++b) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (int32_t v = b * block + 1; v <= std::min(nodes, (b + 1) * block); ++v) {
      const int32_t k = invp[v - 1];
      if (k < 1 || k > m) continue;
      h = mix(h, static_cast<uint32_t>(v));
      h = mix(h, static_cast<uint32_t>(k));
      for (P j = xadj[v - 1]; j < xadj[v]; ++j) {
        const int32_t i = invp[adjncy[j - 1] - 1];
        if (i <= m) h = mix(h, static_cast<uint32_t>(i));
      }
      h = mix(h, 0xffffffffULL);
    }
    part[static_cast<size_t>(b)] = h;
  }
  uint64_t h = mix(0xcbf29ce484222325ULL, static_cast<uint32_t>(m));
  for (const uint64_t p : part) h = mix(h, p);
  return h;
}

}  // namespace

template <class P>
void etree_counts_kept(int32_t m, const P* xadj, const int32_t* adjncy, const int32_t* perm, const int32_t* invp,
                       bool keep, std::vector<int32_t>& parent, std::vector<int64_t>& count) {
  kept_counts_t& k = kept_counts;
  const uint64_t key = counts_key(m, xadj, adjncy, perm, invp);
  if (k.valid && k.m == m && k.key == key) {
    parent = keep ? k.parent : std::move(k.parent);
    count = keep ? k.count : std::move(k.count);
  } else {
    etree_counts(m, xadj, adjncy, perm, invp, parent, count);
  }
  if (!keep) {
    k = kept_counts_t{};
    return;
  }
  if (!(k.valid && k.m == m && k.key == key)) {
    k = kept_counts_t{};
    k.parent = parent;
    k.count = count;
    k.m = m;
    k.key = key;
    k.valid = true;
  }
}

template void etree_counts_kept(int32_t, const int32_t*, const int32_t*, const int32_t*, const int32_t*, bool,
                                std::vector<int32_t>&, std::vector<int64_t>&);
template void etree_counts_kept(int32_t, const int64_t*, const int32_t*, const int32_t*, const int32_t*, bool,
                                std::vector<int32_t>&, std::vector<int64_t>&);

}  // namespace ordering_detail

double order_opcount(int32_t n, const Vec<int32_t>& xadj, const Vec<int32_t>& adjncy,
                     const Vec<int32_t>& perm, const Vec<int32_t>& invp) {
  if (n < 1) return 0.0;
  std::vector<int32_t> parent;
  std::vector<int64_t> count;
  ordering_detail::etree_counts_kept(n, xadj.data(), adjncy.data(), perm.data(), invp.data(), true, parent, count);
  double ops = 0.0;
  for (int32_t j = 1; j <= n; ++j) {
    const double c = static_cast<double>(count[static_cast<size_t>(j)]);
    ops += c * (c + 3.0) / 2.0;
  }
  return ops;
}

}  // namespace tvn
