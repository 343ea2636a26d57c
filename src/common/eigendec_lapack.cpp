/*
 * Wraps LAPACK's divide-free choice of all eigenvalues in a two-pass call: syevr_all first asks
 * the library for its workspace sizes, then solves with arrays of that size. syevr_checked passes
 * its arguments straight through and turns a non-zero status into message lines and a stop.
 * Matrix, eigenvalues and eigenvectors stay in the caller's arrays; just the workspace belongs to
 * the call.
 */
#include "common/eigendec_lapack.h"

#include <algorithm>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/freefmt.h"
#include "common/messages.h"

namespace tvn {

int32_t syevr_all(bool vectors, int32_t n, double* a, int32_t lda, double abstol, double* w,
                  double* z, int32_t ldz) {
  // An empty matrix counts as success, with w and z left as they were.
  if (n < 1) return 0;
  const blas_one_thread one_thread;
  const char* jobz = vectors ? "V" : "N";
  const double vl = 0, vu = 0;
  const int il = 0, iu = 0;
  int m = 0, info = 0;
  double dummy_z = 0;
  if (!vectors) {
    z = &dummy_z;
    ldz = 1;
  }
  std::vector<int> isuppz;
  alloc_or_stop("ISUPP", [&] { isuppz.assign(2 * static_cast<size_t>(n), 0); });
  // the workspace query: the library's optimal sizes, at least the
  // documented minima
  double wopt = 0;
  int iopt = 0;
  const int query = -1;
  // Lengths of -1 make this a size query: the matrix is not yet decomposed.
  dsyevr_(jobz, "A", "L", &n, a, &lda, &vl, &vu, &il, &iu, &abstol, &m, w, z, &ldz,
          isuppz.data(), &wopt, &query, &iopt, &query, &info, 1, 1, 1);
  if (info != 0) return info;
  const int lwork = std::max<int>(26 * n, static_cast<int>(wopt));
  const int liwork = std::max<int>({10 * n, iopt, 1});
  std::vector<double> work;
  std::vector<int> iwork;
  alloc_or_stop("WORK", [&] { work.assign(static_cast<size_t>(lwork), 0.0); });
  alloc_or_stop("IWORK", [&] { iwork.assign(static_cast<size_t>(liwork), 0); });
  dsyevr_(jobz, "A", "L", &n, a, &lda, &vl, &vu, &il, &iu, &abstol, &m, w, z, &ldz,
          isuppz.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1, 1);
  return info;
}

void syevr_checked(std::string_view caller, bool vectors, int32_t n, double* a, int32_t lda,
                   double abstol, double* w, double* z, int32_t ldz) {
  const int32_t info = syevr_all(vectors, n, a, lda, abstol, w, z, ldz);
  if (info == 0) return;
  errl(1, "\"" + std::string(caller) + "\": Routine DSYEVR returned error code" + fmt_i(info, 5));
  // LAPACK reports a refused argument as its negative position, so -6 prints as argument 6.
  errl(2, info < 0 ? ff("... argument", -info, " was refused")
                   : ff("... the eigen-decomposition failed (internal error of the routine)"));
  write_errlines(1, 2, true);
}

}  // namespace tvn
