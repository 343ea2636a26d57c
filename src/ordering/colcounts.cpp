// Column counts of the Cholesky factor of an ordered structure without
// forming its pattern: the elimination tree, then the row subtrees walked
// by the team (every row's neighbours up the tree), each column counting
// the rows that reach it. The operation count is that of factor_opcount on
// the pattern the symbolic factorisation would give, so two orders can be
// compared before either is factorised.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ordering/ordering.h"
#include "ordering/work.h"

namespace tvn {

using ordering_detail::alloc_named;

namespace ordering_detail {

template <class P>
void etree_counts(int32_t m, const P* xadj, const int32_t* adjncy, const int32_t* perm, const int32_t* invp,
                  std::vector<int32_t>& parent, std::vector<int64_t>& count) {
  // the tree of the leading m positions (Liu: path compression over the
  // ancestors found so far)
  std::vector<int32_t> anc;
  alloc_named(parent, int64_t{m} + 1, "ETREE");
  alloc_named(anc, int64_t{m} + 1, "ETREE");
  for (int32_t k = 1; k <= m; ++k) {
    const int32_t node = perm[k - 1];
    for (P j = xadj[node - 1]; j < xadj[node]; ++j) {
      int32_t i = invp[adjncy[j - 1] - 1];
      if (i >= k) continue;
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
  // The rows are independent: the team takes fixed blocks of them, each
  // thread with marks and counts of its own, summed in thread order.
  alloc_named(count, int64_t{m} + 1, "ETREE");
  const int nteam = std::max(1, std::min(omp_get_max_threads(), m / 4096));
  std::vector<std::vector<int32_t>> marks(static_cast<size_t>(nteam)), counts(static_cast<size_t>(nteam));
  marks[0].swap(anc);
  std::fill(marks[0].begin(), marks[0].end(), 0);
  for (int t = 1; t < nteam; ++t) alloc_named(marks[static_cast<size_t>(t)], int64_t{m} + 1, "ETREE");
  for (int t = 0; t < nteam; ++t) alloc_named(counts[static_cast<size_t>(t)], int64_t{m} + 1, "ETREE");
#pragma omp parallel num_threads(nteam)
  {
    std::vector<int32_t>& mark = marks[static_cast<size_t>(omp_get_thread_num())];
    std::vector<int32_t>& cnt = counts[static_cast<size_t>(omp_get_thread_num())];
#pragma omp for schedule(static, 4096)
    for (int32_t k = 1; k <= m; ++k) {
      mark[static_cast<size_t>(k)] = k;
      const int32_t node = perm[k - 1];
      for (P j = xadj[node - 1]; j < xadj[node]; ++j) {
        const int32_t i = invp[adjncy[j - 1] - 1];
        if (i >= k) continue;
        for (int32_t c = i; mark[static_cast<size_t>(c)] != k; c = parent[static_cast<size_t>(c)]) {
          mark[static_cast<size_t>(c)] = k;
          ++cnt[static_cast<size_t>(c)];
        }
      }
    }
  }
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

}  // namespace ordering_detail

double order_opcount(int32_t n, const Vec<int32_t>& xadj, const Vec<int32_t>& adjncy,
                     const Vec<int32_t>& perm, const Vec<int32_t>& invp) {
  if (n < 1) return 0.0;
  std::vector<int32_t> parent;
  std::vector<int64_t> count;
  ordering_detail::etree_counts(n, xadj.data(), adjncy.data(), perm.data(), invp.data(), parent, count);
  double ops = 0.0;
  for (int32_t j = 1; j <= n; ++j) {
    const double c = static_cast<double>(count[static_cast<size_t>(j)]);
    ops += c * (c + 3.0) / 2.0;
  }
  return ops;
}

}  // namespace tvn
