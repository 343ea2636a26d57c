// The store of the single-step equations: the sparse rows of px_lnklst and
// the dense blocks (the genotyped animals' sub-blocks, the group block),
// the coefficients split between them, their diagonal and their product.
#include <omp.h>

#include <algorithm>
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
        const int32_t lc = c - B.first - 1, li = i - B.first - 1;
        if (std::min(lc, li) < B.held()) {
          B.at(std::min(lc, li), std::max(lc, li)) += A.zhz(p);
          continue;
        }
      }
      A.jvcol(w) = c;
      A.zhz(w) = A.zhz(p);
      ++w;
    }
    if (oi >= 0) {
      const s1_dense_t& B = S.blocks[static_cast<size_t>(oi)];
      const int32_t li = i - B.first - 1;
      if (li < B.held()) {
        B.at(li, li) += A.zdia(i);
        A.zdia(i) = 0.0;
      }
    }
  }
  A.jfirst(n + 1) = w;
  A.nrczhz = w - A.jfirst(1);
}

void s1_diagonal(int32_t n, const s1_store_t& S, double* d) {
  for (int32_t i = 1; i <= n; ++i) d[i - 1] = S.A.zdia(i);
  for (const s1_dense_t& B : S.blocks)
    for (int32_t l = 0; l < B.held(); ++l) d[B.first + l] = B.at(l, l);
}

namespace {

// Columns of a tile of the non-core columns, a fixed number so that the
// partial sums and their order never depend on the thread count.
constexpr int32_t parts_tile = 512;

// s + sum of a[i] x[i], i < n, in four running sums added in a fixed order.
double dot4(int32_t n, const double* a, const double* x) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * x[i];
    s1 += a[i + 1] * x[i + 1];
    s2 += a[i + 2] * x[i + 2];
    s3 += a[i + 3] * x[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * x[i];
  return (s0 + s1) + (s2 + s3);
}

}  // namespace

void s1_parts_pass(const s1_dense_t& B, const double* xc, const double* xn, double sign, double* dots, double* yc,
                   int threads) {
  const int32_t R = B.held(), m = B.order, nn = m - R;
  if (nn < 1 || R < 1) return;
  const int32_t nt = (nn + parts_tile - 1) / parts_tile;
  std::vector<double> part;
  if (yc) part.assign(static_cast<size_t>(nt) * R, 0.0);
#pragma omp parallel num_threads(threads > 0 ? threads : omp_get_max_threads())
  {
#pragma omp for schedule(dynamic, 1)
    for (int32_t t = 0; t < nt; ++t) {
      double* p = yc ? part.data() + static_cast<size_t>(t) * R : nullptr;
      const int32_t j1 = std::min(nn, (t + 1) * parts_tile);
      for (int32_t j = t * parts_tile; j < j1; ++j) {
        const double* a = &B.at(0, R + j);
        if (dots) dots[j] += sign * dot4(R, a, xc);
        if (p) {
          const double x = xn[j];
          if (x != 0.0)
            for (int32_t i = 0; i < R; ++i) p[i] += a[i] * x;
        }
      }
    }
    if (yc) {
      // the tiles' sums in tile order, each row on one thread
#pragma omp for schedule(static)
      for (int32_t i = 0; i < R; ++i) {
        double s = 0;
        for (int32_t t = 0; t < nt; ++t) s += part[static_cast<size_t>(t) * R + i];
        yc[i] += sign * s;
      }
    }
  }
}

void s1mult_zhz(int32_t n, const s1_store_t& S, const double* x, double* y) {
  lnk_symv(n, S.A, x, y);
  const double one = 1.0;
  const int inc = 1;
  for (const s1_dense_t& B : S.blocks) {
    if (B.order < 1) continue;
    const int m = B.held();
    // a preconditioner holds the diagonal: the coefficients' for the product
    const auto diagonal = [&](const double* d) {
      for (int l = 0; l < m; ++l) B.at(l, l) = d[l];
    };
    if (B.coef_diag) diagonal(B.coef_diag);
    {
      const blas_one_thread scope;
      dsymv_("U", &m, &one, B.a, &m, x + B.first, &inc, &one, y + B.first, &inc, 1);
    }
    if (B.coef_diag) diagonal(B.prec_diag);
    // the core rows' columns beyond the core square (m = the core rows)
    if (B.parts()) s1_parts_pass(B, x + B.first, x + B.first + m, 1.0, y + B.first + m, y + B.first);
  }
}

}  // namespace tvn
