// The store of the single-step equations: the sparse rows of px_lnklst and
// the dense blocks (the genotyped animals' sub-blocks, the group block),
// the coefficients split between them, their diagonal and their product.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/px_lnklst.h"
#include "solvers/solvers.h"

namespace tvn {

std::vector<int32_t> s1_owners(int32_t n, const s1_store_t& S) {
  std::vector<int32_t> o(static_cast<size_t>(n) + 1, -1);
  for (size_t b = 0; b < S.blocks.size(); ++b)
    for (int32_t l = 1; l <= S.blocks[b].order; ++l) o[static_cast<size_t>(S.blocks[b].first + l)] = static_cast<int32_t>(b);
  return o;
}

namespace {

double& at(const s1_dense_t& B, int32_t i, int32_t j) {  // local (i, j), 0-based
  return B.a[static_cast<size_t>(j) * B.order + i];
}

}  // namespace

void s1_split(int32_t n, s1_store_t& S) {
  px_lnklst_t& A = S.A;
  const std::vector<int32_t> o = s1_owners(n, S);
  int64_t w = A.jfirst(1);
  for (int32_t i = 1; i <= n; ++i) {
    const int64_t b = A.jfirst(i), e = A.jfirst(i + 1);
    A.jfirst(i) = w;
    const int32_t oi = o[static_cast<size_t>(i)];
    for (int64_t p = b; p < e; ++p) {
      const int32_t c = A.jvcol(p);
      if (oi >= 0 && o[static_cast<size_t>(c)] == oi) {
        const s1_dense_t& B = S.blocks[static_cast<size_t>(oi)];
        at(B, c - B.first - 1, i - B.first - 1) += A.zhz(p);
        continue;
      }
      A.jvcol(w) = c;
      A.zhz(w) = A.zhz(p);
      ++w;
    }
    if (oi >= 0) {
      const s1_dense_t& B = S.blocks[static_cast<size_t>(oi)];
      at(B, i - B.first - 1, i - B.first - 1) += A.zdia(i);
      A.zdia(i) = 0.0;
    }
  }
  A.jfirst(n + 1) = w;
  A.nrczhz = w - A.jfirst(1);
}

void s1_diagonal(int32_t n, const s1_store_t& S, double* d) {
  for (int32_t i = 1; i <= n; ++i) d[i - 1] = S.A.zdia(i);
  for (const s1_dense_t& B : S.blocks)
    for (int32_t l = 0; l < B.order; ++l) d[B.first + l] = at(B, l, l);
}

void s1mult_zhz(int32_t n, const s1_store_t& S, const double* x, double* y) {
  lnk_symv(n, S.A, x, y);
  const double one = 1.0;
  const int inc = 1;
  blas_one_thread scope;
  for (const s1_dense_t& B : S.blocks) {
    if (B.order < 1) continue;
    const int m = B.order;
    // a preconditioner holds the diagonal: the coefficients' for the product
    const auto diagonal = [&](const double* d) {
      for (int l = 0; l < m; ++l) B.a[static_cast<size_t>(l) * m + l] = d[l];
    };
    if (B.coef_diag) diagonal(B.coef_diag);
    dsymv_("U", &m, &one, B.a, &m, x + B.first, &inc, &one, y + B.first, &inc, 1);
    if (B.coef_diag) diagonal(B.prec_diag);
  }
}

}  // namespace tvn
