// Tiled dense kernels. BLAS is called from inside a parallel region (or with
// one thread), where the library runs single-threaded, so every tile is
// computed by the same sequence of operations on any team.
#include "likelihood/front.h"

#include <algorithm>
#include <cmath>

#include <omp.h>

#include "common/extlibs.h"
#include "likelihood/likelihood.h"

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

// C (m x n) = alpha A (m x k) B (n x k)^T + beta C.
void gemm_nt(int m, int n, int k, double alpha, const double* a, int64_t lda, const double* b,
             int64_t ldb, double beta, double* c, int64_t ldc) {
  const int ia = static_cast<int>(lda), ib = static_cast<int>(ldb), ic = static_cast<int>(ldc);
  dgemm_("N", "T", &m, &n, &k, &alpha, a, &ia, b, &ib, &beta, c, &ic, 1, 1);
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

int64_t blocks_t::packed_size(int ns, int64_t rows) {
  int64_t s = 0;
  for (int64_t j0 = 0; j0 < ns; j0 += nb) s += std::min<int64_t>(nb, ns - j0) * (rows - j0);
  return s;
}

void blocks_t::packed(double* w, int n, int64_t r) {
  ns = n;
  rows = r;
  base.resize(static_cast<size_t>(nblocks()));
  ld.resize(base.size());
  for (int J = 0; J < nblocks(); ++J) {
    const int64_t j0 = static_cast<int64_t>(J) * nb;
    base[J] = w;
    ld[J] = rows - j0;
    w += std::min<int64_t>(nb, ns - j0) * ld[J];
  }
}

void blocks_t::full(double* a, int n, int64_t lda) {
  ns = n;
  rows = n;
  base.resize(static_cast<size_t>(nblocks()));
  ld.assign(base.size(), lda);
  for (int J = 0; J < nblocks(); ++J) {
    const int64_t j0 = static_cast<int64_t>(J) * nb;
    base[J] = a + j0 + j0 * lda;
  }
}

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

void factor_team(const blocks_t& F, int& info) {
  const int ns = F.ns;
  const int64_t rows = F.rows;
  // info is the caller's variable, shared by the team
#pragma omp single
  info = 0;
  for (int k0 = 0; k0 < ns; k0 += nb) {
    const int kb = std::min(nb, ns - k0);
    const int64_t ldk = F.ldof(k0);
    double* fkk = F.at(k0, k0);
#pragma omp single
    {
      int i = 0;
      potrf(kb, fkk, ldk, i);
      if (i != 0) info = k0 + i;
    }
    if (info != 0) return;  // read by every thread after the barrier of single
    // the rows below the diagonal block, in tiles
    const int64_t r0 = k0 + kb;
    const int64_t ntile = ceil_div(rows - r0, mb);
#pragma omp for schedule(static, 1)
    for (int64_t t = 0; t < ntile; ++t) {
      const int64_t rt = r0 + t * mb;
      const int m = static_cast<int>(std::min<int64_t>(mb, rows - rt));
      trsm_rlt(m, kb, fkk, ldk, F.at(rt, k0), ldk);
    }
    // the later column blocks J, in row tiles from J's first row down
    const int nj = static_cast<int>(ceil_div(ns - r0, nb));
    int64_t ntot = 0;
    for (int j = 0; j < nj; ++j) ntot += ceil_div(rows - (r0 + static_cast<int64_t>(j) * nb), mb);
#pragma omp for schedule(static, 1)
    for (int64_t t = 0; t < ntot; ++t) {
      int64_t rest = t;
      int64_t j0 = r0;
      for (;; j0 += nb) {
        const int64_t nt = ceil_div(rows - j0, mb);
        if (rest < nt) break;
        rest -= nt;
      }
      const int jb = static_cast<int>(std::min<int64_t>(nb, ns - j0));
      const int64_t it = j0 + rest * mb;
      const int m = static_cast<int>(std::min<int64_t>(mb, rows - it));
      const int j = static_cast<int>(j0);
      gemm_nt(m, jb, kb, -1.0, F.at(it, k0), ldk, F.at(j0, k0), ldk, 1.0, F.at(it, j), F.ldof(j));
    }
  }
}

void update_team(const blocks_t& F, int64_t a0, int64_t a1, double* w) {
  const int64_t v = F.rows - F.ns;
  const int m = static_cast<int>(v - a0), n = static_cast<int>(a1 - a0);
  for (int J = 0; J < F.nblocks(); ++J) {
    const int j0 = J * nb;
    const int jb = std::min(nb, F.ns - j0);
    const double* p = F.at(F.ns + a0, j0);
    gemm_nt(m, n, jb, 1.0, p, F.ld[J], p, F.ld[J], J == 0 ? 0.0 : 1.0, w, m);
  }
}

int dense_cholesky(int n, double* a, int64_t lda) {
  int info = 0;
  blocks_t F;
  F.full(a, n, lda);
#pragma omp parallel
  factor_team(F, info);
  return info;
}

}  // namespace tvn::front
