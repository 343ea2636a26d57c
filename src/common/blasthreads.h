// Scope in which BLAS and LAPACK run in one thread. The OpenMP build of
// OpenBLAS splits a call outside a parallel region among as many threads as
// OpenMP offers, and its sums then depend on that count; a stage that calls
// the library on large blocks outside our own parallel regions runs inside
// this scope so that its results never depend on the thread count. The
// OpenMP and library counts of the caller come back at the end.
//
// Results never depend on the thread count (`set_threads`/`apply_threads` in
// `common/runoptions.h` set the OpenMP and BLAS counts), except the sampled
// diagonals of the invert-only run, whose chains are as many as the threads:
// the same seeds and thread count repeat them exactly. Our parallel regions
// share out fixed tiles or columns and combine in a fixed order; BLAS runs
// single-threaded inside them. Sums over the factor storage (the traces of the
// derivative matrices) go through `tiled_sums` (`common/tiledsum.h`: tiles of
// fixed size, partial sums added in tile order); the forward solves of the AI
// correction share out the parameters' columns; the NRM elements of the
// assembly and of the derivative matrices go to the team in batches
// (`block_team` of `mme/mme.h`), every thread adding the whole batch into the
// columns of its share, so each position takes its values in source order.
// The data passes over the subjects run in fixed tiles (`subject_tiles` of
// `mme/mme.h`), each tile recording its additions and the tiles applied in
// order: every sum is formed as in the serial pass.
// With "--times" each AI-REML iterate ends with its time by pass, wall and
// CPU (`pass_timer` scopes of `common/passtimes.h`, nested passes counting
// their own time only; bench/bench_aiiterate prints the first iterate's). The OpenMP build of OpenBLAS splits a call
// outside a parallel region among as many threads as OpenMP offers, and its
// sums then change with that count: the stages that call it on large blocks
// there (sparse inverse and reverse-mode differentiation in `derivatives_mmm`,
// the dense inverse, the back solve of `loglike`, the factor correction of the
// AI matrix, the dense form of y'Py terms, EM quadratics, the dense relationship
// products, dense BLUP solves and inverses, outlier forward solves) run in a
// `blas_one_thread` scope (`common/blasthreads.h`, a no-op inside a parallel
// region); dense Cholesky factors of the dense storage, of dense BLUP and of a
// dense general inverse come from the tiled team version `front::dense_cholesky`.
#pragma once

#include <omp.h>

#include "common/extlibs.h"

namespace tvn {

class blas_one_thread {
 public:
  // inside an active parallel region the library runs in one thread anyway
  blas_one_thread() : on_(!omp_in_parallel()) {
    if (!on_) return;
    omp_ = omp_get_max_threads();
    blas_ = openblas_get_num_threads();
    openblas_set_num_threads(1);  // sets the OpenMP count as well
    omp_set_num_threads(1);
  }
  ~blas_one_thread() {
    if (!on_) return;
    openblas_set_num_threads(blas_);
    omp_set_num_threads(omp_);  // after the library's call, which sets it too
  }
  blas_one_thread(const blas_one_thread&) = delete;
  blas_one_thread& operator=(const blas_one_thread&) = delete;

 private:
  bool on_;
  int omp_ = 1, blas_ = 1;
};

}  // namespace tvn
