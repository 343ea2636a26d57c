// Tiled dense kernels. BLAS is called from inside a parallel region (or with
// one thread), where the library runs single-threaded, so every tile is
// computed by the same sequence of operations on any team.
#include "likelihood/front.h"

#include <algorithm>
#include <cmath>
#include <vector>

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

// The tiles of the blocked right-looking factorisation run as tasks that
// wait on the tiles they read: the next diagonal block is factorised as soon
// as its own updates are done, while the rest of the trailing update goes on
// (look-ahead), and no barrier separates the steps. Each tile is the same
// BLAS call on the same data, and the updates of a tile come in step order,
// so the factor is the same whoever runs a tile and whatever the team.
// Dependencies are tracked per column block and row chunk of nb rows: every
// row tile lies within two consecutive chunks (tiles of mb = 2 nb rows that
// start on a chunk boundary, or the shorter first tile below a narrow block).
void factor_team(const blocks_t& F, int& info) {
  static_assert(mb == 2 * nb, "row tiles span one or two chunks");
  const int ns = F.ns;
  const int64_t rows = F.rows;
  const int nbk = F.nblocks();
  // one more chunk than rows need: the second chunk of a tile of one chunk
  const int64_t nch = ceil_div(rows, nb) + 1;
#pragma omp single
  {
    info = 0;
    std::vector<char> tokens(static_cast<size_t>(nbk) * static_cast<size_t>(nch));
    char* const tk = tokens.data();
    int stop = 0;  // the first column whose pivot failed; later tiles are skipped
    auto tok = [&](int64_t J, int64_t r) { return tk + J * nch + r / nb; };
    for (int K = 0; K < nbk; ++K) {
      const int k0 = K * nb;
      const int kb = std::min(nb, ns - k0);
      const int64_t ldk = F.ld[K];
      double* fkk = F.at(k0, k0);
      [[maybe_unused]] char* dk = tok(K, k0);
#pragma omp task default(shared) firstprivate(kb, ldk, fkk, k0) depend(inout : dk[0])
      {
        int st = 0;
#pragma omp atomic read
        st = stop;
        if (st == 0) {
          int i = 0;
          potrf(kb, fkk, ldk, i);
          if (i != 0) {
#pragma omp atomic write
            stop = k0 + i;
          }
        }
      }
      // the rows below the diagonal block, in tiles that end on chunk
      // boundaries: the first starts inside a chunk when the block is
      // narrower than nb, and a tile that spanned three chunks would not wait
      // for the updates of its last one
      const int64_t r0 = k0 + kb;
      for (int64_t rt = r0, re = 0; rt < rows; rt = re) {
        re = std::min<int64_t>(rows, rt / nb * nb + mb);
        const int m = static_cast<int>(re - rt);
        double* b = F.at(rt, k0);
        [[maybe_unused]] char* o1 = tok(K, rt);
        [[maybe_unused]] char* o2 = tok(K, rt + nb);
#pragma omp task default(shared) firstprivate(m, kb, fkk, ldk, b) depend(in : dk[0]) \
    depend(inout : o1[0], o2[0])
        {
          int st = 0;
#pragma omp atomic read
          st = stop;
          if (st == 0) trsm_rlt(m, kb, fkk, ldk, b, ldk);
        }
      }
      // the later column blocks J, in row tiles from J's first row down
      for (int J = K + 1; J < nbk; ++J) {
        const int64_t j0 = static_cast<int64_t>(J) * nb;
        const int jb = static_cast<int>(std::min<int64_t>(nb, ns - j0));
        const double* bj = F.at(j0, k0);
        [[maybe_unused]] char* ib = tok(K, j0);
        for (int64_t it = j0; it < rows; it += mb) {
          const int m = static_cast<int>(std::min<int64_t>(mb, rows - it));
          const double* a = F.at(it, k0);
          double* c = F.at(it, static_cast<int>(j0));
          const int64_t ldc = F.ld[J];
          [[maybe_unused]] char* i1 = tok(K, it);
          [[maybe_unused]] char* i2 = tok(K, it + nb);
          [[maybe_unused]] char* o1 = tok(J, it);
          [[maybe_unused]] char* o2 = tok(J, it + nb);
#pragma omp task default(shared) firstprivate(m, jb, kb, a, ldk, bj, c, ldc) \
    depend(in : ib[0], i1[0], i2[0]) depend(inout : o1[0], o2[0])
          {
            int st = 0;
#pragma omp atomic read
            st = stop;
            if (st == 0) gemm_nt(m, jb, kb, -1.0, a, ldk, bj, ldk, 1.0, c, ldc);
          }
        }
      }
    }
#pragma omp taskwait
    info = stop;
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
  // the trailing updates of a diagonal tile cover the whole square: its
  // strict upper triangle, which callers keep other numbers in, is put back
  std::vector<double> upper;
  const auto each_upper = [&](auto&& f) {
    for (int J = 1; J < F.nblocks(); ++J) {
      const int j0 = J * nb, jb = std::min(nb, n - j0);
      for (int j = 1; j < jb; ++j)
        for (int i = 0; i < j; ++i) f(a[j0 + i + static_cast<int64_t>(j0 + j) * lda]);
    }
  };
  each_upper([&](double v) { upper.push_back(v); });
#pragma omp parallel
  factor_team(F, info);
  size_t k = 0;
  each_upper([&](double& v) { v = upper[k++]; });
  return info;
}

}  // namespace tvn::front
