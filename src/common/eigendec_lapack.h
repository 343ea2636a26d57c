// Eigen-decomposition of a dense symmetric matrix by LAPACK's dsyevr, with
// its workspace query and its status check in one place. The library runs
// in one thread here (common/blasthreads.h), so the results never depend on
// the thread count.
#pragma once

#include <cstdint>
#include <string_view>

namespace tvn {

// All n eigenvalues, in increasing order, of the symmetric matrix whose
// lower triangle is held in a (leading dimension lda >= n; a is destroyed)
// into w(0..n-1); with vectors, the orthonormal eigenvector of w(k) into
// column k of z (leading dimension ldz >= n, n columns; not referenced
// otherwise). abstol: the absolute tolerance of the eigenvalues. Returns
// the library's status: 0 done, -i argument i refused, > 0 an internal
// failure. The work arrays are sized by the library's own query.
int32_t syevr_all(bool vectors, int32_t n, double* a, int32_t lda, double abstol, double* w,
                  double* z, int32_t ldz);

// The same, and a status other than 0 stops the run: the caller's name,
// the routine "DSYEVR" and its code.
void syevr_checked(std::string_view caller, bool vectors, int32_t n, double* a, int32_t lda,
                   double abstol, double* w, double* z, int32_t ldz);

}  // namespace tvn
