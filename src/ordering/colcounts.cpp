// Column counts of the Cholesky factor of an ordered structure without
// forming its pattern: the elimination tree, a postorder of it, and the
// counts from the leaves of the row subtrees (Gilbert, Ng and Peyton), in
// time about linear in the entries of the structure. The operation count
// is that of factor_opcount on the pattern the symbolic factorisation
// would give, so two orders can be compared before either is factorised.
#include <cstdint>
#include <vector>

#include "ordering/ordering.h"
#include "ordering/work.h"

namespace tvn {

using ordering_detail::alloc_named;

double order_opcount(int32_t n, const Vec<int32_t>& xadjv, const Vec<int32_t>& adjv,
                     const Vec<int32_t>& permv, const Vec<int32_t>& invpv) {
  if (n < 1) return 0.0;
  const int32_t* xadj = xadjv.data();
  const int32_t* adjncy = adjv.data();
  const int32_t* perm = permv.data();
  const int32_t* invp = invpv.data();
  const auto un = static_cast<size_t>(n);
  // positions 0 .. n-1; -1 for none
  std::vector<int32_t> parent, anc;
  alloc_named(parent, n, "ETREE");
  alloc_named(anc, n, "ETREE");
  for (int32_t k = 0; k < n; ++k) {
    parent[static_cast<size_t>(k)] = -1;
    anc[static_cast<size_t>(k)] = -1;
    const int32_t node = perm[k];
    for (int32_t p = xadj[node - 1]; p < xadj[node]; ++p) {
      int32_t i = invp[adjncy[p - 1] - 1] - 1;
      while (i != -1 && i < k) {
        const int32_t a = anc[static_cast<size_t>(i)];
        anc[static_cast<size_t>(i)] = k;
        if (a == -1) parent[static_cast<size_t>(i)] = k;
        i = a;
      }
    }
  }
  // a postorder: children in lists, depth first from each root
  std::vector<int32_t>& head = anc;
  std::vector<int32_t> next, post, stack;
  alloc_named(next, n, "ETREE");
  alloc_named(post, n, "ETREE");
  alloc_named(stack, n, "ETREE");
  std::fill(head.begin(), head.end(), -1);
  for (int32_t j = n - 1; j >= 0; --j) {
    const int32_t p = parent[static_cast<size_t>(j)];
    if (p == -1) continue;
    next[static_cast<size_t>(j)] = head[static_cast<size_t>(p)];
    head[static_cast<size_t>(p)] = j;
  }
  int32_t npost = 0;
  for (int32_t r = 0; r < n; ++r) {
    if (parent[static_cast<size_t>(r)] != -1) continue;
    int32_t top = 0;
    stack[0] = r;
    while (top >= 0) {
      const int32_t v = stack[static_cast<size_t>(top)];
      const int32_t c = head[static_cast<size_t>(v)];
      if (c == -1) {
        --top;
        post[static_cast<size_t>(npost++)] = v;
      } else {
        head[static_cast<size_t>(v)] = next[static_cast<size_t>(c)];
        stack[static_cast<size_t>(++top)] = c;
      }
    }
  }
  std::vector<int32_t>().swap(stack);
  std::vector<int32_t>().swap(next);
  // first descendant of each column in the postorder; the count differences
  std::vector<int32_t> first, maxfirst, prevleaf, delta;
  alloc_named(first, n, "ETREE");
  alloc_named(maxfirst, n, "ETREE");
  alloc_named(prevleaf, n, "ETREE");
  alloc_named(delta, n, "ETREE");
  std::fill(first.begin(), first.end(), -1);
  std::fill(maxfirst.begin(), maxfirst.end(), -1);
  std::fill(prevleaf.begin(), prevleaf.end(), -1);
  for (int32_t k = 0; k < n; ++k) {
    int32_t j = post[static_cast<size_t>(k)];
    delta[static_cast<size_t>(j)] = first[static_cast<size_t>(j)] == -1 ? 1 : 0;
    for (; j != -1 && first[static_cast<size_t>(j)] == -1; j = parent[static_cast<size_t>(j)])
      first[static_cast<size_t>(j)] = k;
  }
  std::vector<int32_t>& ancestor = anc;
  for (int32_t i = 0; i < n; ++i) ancestor[static_cast<size_t>(i)] = i;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t j = post[static_cast<size_t>(k)];
    const int32_t pj = parent[static_cast<size_t>(j)];
    if (pj != -1) --delta[static_cast<size_t>(pj)];
    const int32_t node = perm[j];
    for (int32_t p = xadj[node - 1]; p < xadj[node]; ++p) {
      const int32_t i = invp[adjncy[p - 1] - 1] - 1;
      // is j a leaf of row i's subtree, and which one
      if (i <= j || first[static_cast<size_t>(j)] <= maxfirst[static_cast<size_t>(i)]) continue;
      maxfirst[static_cast<size_t>(i)] = first[static_cast<size_t>(j)];
      const int32_t jprev = prevleaf[static_cast<size_t>(i)];
      prevleaf[static_cast<size_t>(i)] = j;
      ++delta[static_cast<size_t>(j)];
      if (jprev == -1) continue;
      // a later leaf: the count of the least common ancestor drops
      int32_t q = jprev;
      while (q != ancestor[static_cast<size_t>(q)]) q = ancestor[static_cast<size_t>(q)];
      for (int32_t s = jprev; s != q;) {
        const int32_t up = ancestor[static_cast<size_t>(s)];
        ancestor[static_cast<size_t>(s)] = q;
        s = up;
      }
      --delta[static_cast<size_t>(q)];
    }
    if (pj != -1) ancestor[static_cast<size_t>(j)] = pj;
  }
  // children before parents in position order: the counts from the leaves up
  std::vector<int64_t> count(un);
  for (int32_t j = 0; j < n; ++j) count[static_cast<size_t>(j)] += delta[static_cast<size_t>(j)];
  for (int32_t j = 0; j < n; ++j) {
    const int32_t p = parent[static_cast<size_t>(j)];
    if (p != -1) count[static_cast<size_t>(p)] += count[static_cast<size_t>(j)];
  }
  double ops = 0.0;
  for (int32_t j = 0; j < n; ++j) {
    const double c = static_cast<double>(count[static_cast<size_t>(j)] - 1);
    ops += c * (c + 3.0) / 2.0;
  }
  return ops;
}

}  // namespace tvn
