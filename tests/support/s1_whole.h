// The equations of the three single-step stores (the sparse rows, the
// dense genotyped sub-blocks and the group block) as one linked-list store
// of the whole matrix: the reference input of CHOLMOD's direct solve and of
// the dense checks in tests and benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/px_lnklst.h"
#include "solvers/solvers.h"

namespace tvn::test {

// Row i of the result: the elements of S.A's row i, then those of its
// dense block left of the diagonal (columns ascending within each part,
// the parts apart), the diagonal of either store.
inline px_lnklst_t whole_store(int32_t n, const s1_store_t& S) {
  const std::vector<int32_t> o = s1_owners(n, S);
  const px_lnklst_t& A = S.A;
  std::vector<std::vector<std::pair<int32_t, double>>> rows(static_cast<size_t>(n) + 1);
  px_lnklst_t W;
  W.jfirst.alloc(n + int64_t{1});
  W.zdia.alloc(n);
  W.zrhs.alloc(n);
  int64_t m = 0;
  for (int32_t i = 1; i <= n; ++i) {
    auto& r = rows[static_cast<size_t>(i)];
    for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p) r.push_back({A.jvcol(p), A.zhz(p)});
    W.zdia(i) = A.zdia(i);
    W.zrhs(i) = A.zrhs.allocated() ? A.zrhs(i) : 0.0;
    if (const int32_t b = o[static_cast<size_t>(i)]; b >= 0) {
      // column l of the upper triangle, its held rows (all but in APY parts)
      const s1_dense_t& B = S.blocks[static_cast<size_t>(b)];
      const int32_t l = i - B.first - 1;
      for (int32_t k = 0; k < std::min(l, B.held()); ++k)
        if (B.at(k, l) != 0.0) r.push_back({B.first + 1 + k, B.at(k, l)});
      if (l < B.held()) W.zdia(i) = B.at(l, l);
    }
    std::sort(r.begin(), r.end());
    m += static_cast<int64_t>(r.size());
  }
  W.jvcol.alloc(std::max<int64_t>(m, 1));
  W.zhz.alloc(std::max<int64_t>(m, 1));
  int64_t p = 1;
  for (int32_t i = 1; i <= n; ++i) {
    W.jfirst(i) = p;
    for (const auto& [c, v] : rows[static_cast<size_t>(i)]) {
      W.jvcol(p) = c;
      W.zhz(p++) = v;
    }
  }
  W.jfirst(n + 1) = p;
  W.nrczhz = p - 1;
  return W;
}

}  // namespace tvn::test
