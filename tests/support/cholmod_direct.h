// CHOLMOD's direct solve of the equations of a linked-list store (one
// thread), timed by its analysis, factorisation and solve: the reference
// of the iterative and single-step tests and benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/px_lnklst.h"

namespace tvn::test {

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct cholmod_times {
  double analyse = 0, factorise = 0, solve = 0, lnz = 0;
  bool ok = false;  // the factorisation succeeded: the equations are positive definite
  std::vector<double> x;
};

// CHOLMOD on the stored equations (the zeroed-out ones, empty, left out),
// one thread.
inline cholmod_times cholmod_direct(const px_lnklst_t& A, int32_t n) {
  cholmod_times r;
  std::vector<int64_t> at(static_cast<size_t>(n) + 1, -1);
  int64_t m = 0, nz = 0;
  for (int32_t i = 1; i <= n; ++i)
    if (A.zdia(i) != 0.0) {
      at[static_cast<size_t>(i)] = m++;
      nz += 1 + (A.jfirst(i + 1) - A.jfirst(i));
    }
  cholmod_common cc;
  cholmod_l_start(&cc);
  cholmod_sparse* S = cholmod_l_allocate_sparse(m, m, nz, 1, 1, 1, CHOLMOD_REAL, &cc);
  auto* Sp = static_cast<SuiteSparse_long*>(S->p);
  auto* Si = static_cast<SuiteSparse_long*>(S->i);
  auto* Sx = static_cast<double*>(S->x);
  cholmod_dense* b = cholmod_l_zeros(m, 1, CHOLMOD_REAL, &cc);
  int64_t q = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const int64_t c = at[static_cast<size_t>(i)];
    if (c < 0) continue;
    Sp[c] = q;
    for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p) {
      const int64_t row = at[static_cast<size_t>(A.jvcol(p))];
      if (row < 0) continue;
      Si[q] = row;
      Sx[q++] = A.zhz(p);
    }
    Si[q] = c;
    Sx[q++] = A.zdia(i);
    static_cast<double*>(b->x)[c] = A.zrhs(i);
  }
  Sp[m] = q;
  const blas_one_thread one;
  double t0 = now();
  cholmod_factor* L = cholmod_l_analyze(S, &cc);
  r.analyse = now() - t0;
  r.lnz = cc.lnz;
  t0 = now();
  cholmod_l_factorize(S, L, &cc);
  r.factorise = now() - t0;
  r.ok = cc.status == CHOLMOD_OK;
  t0 = now();
  cholmod_dense* x = cholmod_l_solve(CHOLMOD_A, L, b, &cc);
  r.solve = now() - t0;
  r.x.assign(static_cast<size_t>(n) + 1, 0.0);
  for (int32_t i = 1; i <= n; ++i)
    if (at[static_cast<size_t>(i)] >= 0) r.x[static_cast<size_t>(i)] = static_cast<double*>(x->x)[at[static_cast<size_t>(i)]];
  cholmod_l_free_dense(&x, &cc);
  cholmod_l_free_dense(&b, &cc);
  cholmod_l_free_factor(&L, &cc);
  cholmod_l_free_sparse(&S, &cc);
  cholmod_l_finish(&cc);
  return r;
}

}  // namespace tvn::test
