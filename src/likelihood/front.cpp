// Tiled dense kernels. BLAS is called from inside a parallel region (or with
// one thread), where the library runs single-threaded, so every tile is
// computed by the same sequence of operations on any team.
#include "likelihood/front.h"

#include <algorithm>
#include <cmath>

#include <omp.h>

#include "common/extlibs.h"

namespace tvn::front {

namespace {

void potrf(int n, double* a, int64_t lda, int& info) {
  const int ld = static_cast<int>(lda);
  dpotrf_("L", &n, a, &ld, &info, 1);
}

// B (m x n) = B L^-T for the lower triangular n x n L.
void trsm_rlt(int m, int n, const double* l, int64_t ldl, double* b, int64_t ldb) {
  const double one = 1.0;
  const int il = static_cast<int>(ldl), ib = static_cast<int>(ldb);
  dtrsm_("R", "L", "T", "N", &m, &n, &one, l, &il, b, &ib, 1, 1, 1, 1);
}

// C (m x n) -= A (m x k) B (n x k)^T.
void gemm_nt_sub(int m, int n, int k, const double* a, int64_t lda, const double* b, int64_t ldb,
                 double* c, int64_t ldc) {
  const double minus = -1.0, one = 1.0;
  const int ia = static_cast<int>(lda), ib = static_cast<int>(ldb), ic = static_cast<int>(ldc);
  dgemm_("N", "T", &m, &n, &k, &minus, a, &ia, b, &ib, &one, c, &ic, 1, 1);
}

}  // namespace

void factor_small(double* F, int ns, int v, int64_t ld, int& info) {
  info = 0;
  const int64_t rows = static_cast<int64_t>(ns) + v;
  if (ns <= 6) {
    // column by column; the block is too small for LAPACK to pay
    for (int c = 0; c < ns; ++c) {
      double* fc = F + c * ld;
      const double d = fc[c];
      if (!(d > 0.0)) {
        info = c + 1;
        return;
      }
      const double l = std::sqrt(d);
      fc[c] = l;
      const double inv = 1.0 / l;
      for (int64_t r = c + 1; r < rows; ++r) fc[r] *= inv;
      for (int c2 = c + 1; c2 < ns; ++c2) {
        double* f2 = F + c2 * ld;
        const double s = fc[c2];
        for (int64_t r = c2; r < rows; ++r) f2[r] -= fc[r] * s;
      }
    }
    return;
  }
  potrf(ns, F, ld, info);
  if (info != 0 || v == 0) return;
  trsm_rlt(v, ns, F, ld, F + ns, ld);
}

void factor_team(double* F, int ns, int v, int64_t ld, int& info) {
  const int64_t rows = static_cast<int64_t>(ns) + v;
  // shared between the threads of the team: info is the caller's variable
#pragma omp single
  info = 0;
  for (int k0 = 0; k0 < ns; k0 += nb) {
    const int kb = std::min(nb, ns - k0);
    double* fkk = F + k0 + k0 * ld;
#pragma omp single
    {
      int i = 0;
      potrf(kb, fkk, ld, i);
      if (i != 0) info = k0 + i;
    }
    if (info != 0) return;  // every thread read it after the barrier of single
    // solve the rows below the diagonal block, in tiles
    const int64_t r0 = k0 + kb;
    const int64_t ntile = (rows - r0 + mb - 1) / mb;
#pragma omp for schedule(static, 1)
    for (int64_t t = 0; t < ntile; ++t) {
      const int64_t rt = r0 + t * mb;
      const int m = static_cast<int>(std::min<int64_t>(mb, rows - rt));
      trsm_rlt(m, kb, fkk, ld, F + rt + k0 * ld, ld);
    }
    // update the later columns of the block: tiles (column block J, row
    // tile from J's first row down)
    const int nj = (ns - k0 - kb + nb - 1) / nb;
    int64_t ntot = 0;
    for (int j = 0; j < nj; ++j) {
      const int64_t j0 = r0 + static_cast<int64_t>(j) * nb;
      ntot += (rows - j0 + mb - 1) / mb;
    }
#pragma omp for schedule(static, 1)
    for (int64_t t = 0; t < ntot; ++t) {
      // locate tile t: column block j, row tile i
      int64_t rest = t;
      int j = 0;
      int64_t j0 = r0;
      for (;; ++j) {
        j0 = r0 + static_cast<int64_t>(j) * nb;
        const int64_t nt = (rows - j0 + mb - 1) / mb;
        if (rest < nt) break;
        rest -= nt;
      }
      const int jb = static_cast<int>(std::min<int64_t>(nb, ns - j0));
      const int64_t it = j0 + rest * mb;
      const int m = static_cast<int>(std::min<int64_t>(mb, rows - it));
      gemm_nt_sub(m, jb, kb, F + it + k0 * ld, ld, F + j0 + k0 * ld, ld, F + it + j0 * ld, ld);
    }
  }
}

int dense_cholesky(int n, double* a, int64_t lda) {
  int info = 0;
#pragma omp parallel
  factor_team(a, n, 0, lda, info);
  return info;
}

}  // namespace tvn::front
