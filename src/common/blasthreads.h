// Scope in which BLAS and LAPACK run in one thread. The OpenMP build of
// OpenBLAS splits a call outside a parallel region among as many threads as
// OpenMP offers, and its sums then depend on that count; a stage that calls
// the library on large blocks outside our own parallel regions runs inside
// this scope so that its results never depend on the thread count. The
// OpenMP and library counts of the caller come back at the end.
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
