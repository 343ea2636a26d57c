// The external numerical libraries in one place: BLAS and LAPACK (Fortran
// interface, 32-bit integers, hidden character lengths last), CHOLMOD and AMD
// of SuiteSparse, and METIS. Every caller includes this header; no other
// file declares these routines.
#pragma once

#include <cstddef>

#include <amd.h>
#include <cholmod.h>
#include <metis.h>

extern "C" {
// ---- BLAS level 1
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
// Adds a*x to y in place; n <= 0 changes nothing.
void daxpy_(const int* n, const double* a, const double* x, const int* incx, double* y,
            const int* incy);
// An incx of 0 reads the same element of x each time, which fills y with one value.
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
void dscal_(const int* n, const double* a, double* x, const int* incx);
// ---- BLAS level 2
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, size_t);
// Reads just the triangle named by uplo; with beta = 0, y need not be set beforehand.
void dsymv_(const char* uplo, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy,
            size_t);
// Packed storage drops the leading dimension: the triangle's columns follow one another. For "L"
// and n = 3 the order is 11, 21, 31, 22, 32, 33, so element (2,2) is the fourth. A zero pivot is
// not tested for.
void dtpsv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* ap,
            double* x, const int* incx, size_t, size_t, size_t);
// x enters as the right-hand side and leaves as the solution. There is no info argument, so a zero
// diagonal goes unreported.
void dtrsv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* a,
            const int* lda, double* x, const int* incx, size_t, size_t, size_t);
// Adds alpha*x*x' to the uplo triangle; the opposite triangle is not updated.
void dsyr_(const char* uplo, const int* n, const double* alpha, const double* x, const int* incx,
           double* a, const int* lda, size_t);
// ---- BLAS level 3
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, size_t, size_t);
// side tells where the symmetric a stands: "L" gives a*b with a of order m, "R" gives b*a with a
// of order n.
void dsymm_(const char* side, const char* uplo, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta,
            double* c, const int* ldc, size_t, size_t);
// trans "N" adds alpha*A*A' with A of n rows and k columns, "T" adds alpha*A'*A with A of k rows
// and n columns. Just one triangle of c is written.
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc, size_t,
            size_t);
// b is overwritten by the solution, so a right-hand side needed later must be copied first. The
// four trailing lengths match the four character arguments.
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, size_t, size_t, size_t, size_t);
// The product replaces b; a has order m for side "L" and n for "R".
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, size_t, size_t, size_t, size_t);
// ---- LAPACK: Cholesky in full, packed and rectangular full packed storage
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
// Expects the factor left by dpotrf with the same uplo, not the matrix itself.
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info, size_t);
// Also starts from the dpotrf factor and overwrites it with one triangle of the inverse, so solves
// with that factor must come first.
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
// A positive info of i means the leading minor of order i is not positive definite and the
// factorisation was not completed.
void dpptrf_(const char* uplo, const int* n, double* ap, int* info, size_t);
void dpptrs_(const char* uplo, const int* n, const int* nrhs, const double* ap, double* b,
             const int* ldb, int* info, size_t);
// Replaces the packed factor from dpptrf by the packed inverse.
void dpptri_(const char* uplo, const int* n, double* ap, int* info, size_t);
// Holds n(n+1)/2 values like packed storage, but arranged in blocks that suit level 3 kernels.
// transr and uplo fix the arrangement and must be the same in the later dpftrs and dpftri calls.
void dpftrf_(const char* transr, const char* uplo, const int* n, double* a, int* info, size_t,
             size_t);
void dpftrs_(const char* transr, const char* uplo, const int* n, const int* nrhs, const double* a,
             double* b, const int* ldb, int* info, size_t, size_t);
// Overwrites the dpftrf factor with the inverse in the same arrangement.
void dpftri_(const char* transr, const char* uplo, const int* n, double* a, int* info, size_t,
             size_t);
// the 1-norm estimate of a matrix known by its products (reverse communication)
void dlacn2_(const int* n, double* v, double* x, int* isgn, double* est, int* kase, int* isave);
// Copies a full triangle to rectangular full packed form: for n = 4, arf takes 10 values where a
// spans at least 16.
void dtrttf_(const char* transr, const char* uplo, const int* n, const double* a, const int* lda,
             double* arf, int* info, size_t, size_t);
// Converts between the two compact forms without passing through a full square.
void dtfttp_(const char* transr, const char* uplo, const int* n, const double* arf, double* ap,
             int* info, size_t, size_t);
void dtrttp_(const char* uplo, const int* n, const double* a, const int* lda, double* ap,
             int* info, size_t);
// The counterpart of dtrsm for a triangle in rectangular full packed form, hence no leading
// dimension for a.
void dtfsm_(const char* transr, const char* side, const char* uplo, const char* trans,
            const char* diag, const int* m, const int* n, const double* alpha, const double* a,
            double* b, const int* ldb, size_t, size_t, size_t, size_t, size_t);
// A positive info of i marks an exactly zero diagonal element i; the inverse is then not computed.
void dtrtri_(const char* uplo, const char* diag, const int* n, double* a, const int* lda, int* info,
             size_t, size_t);
// ---- LAPACK: symmetric eigen-solvers
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
             const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
             const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info, size_t,
             size_t, size_t);
// With jobz "V" the eigenvectors replace a, unlike dsyevr, which returns them in a separate z;
// with "N" the given triangle is destroyed.
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info, size_t, size_t);
// ---- OpenBLAS: thread count of its own parallel kernels
void openblas_set_num_threads(int num_threads);
// Reading the count first lets a caller restore it after a temporary change.
int openblas_get_num_threads(void);
// OpenBLAS's work buffers: a call takes one (mapping a new one when none is
// free, and waiting for ever when the mapping fails), a release keeps it mapped
void* blas_memory_alloc(int procpos);
// Takes a pointer obtained from blas_memory_alloc.
void blas_memory_free(void* buffer);
}
