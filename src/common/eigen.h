// Dense symmetric eigen-decomposition (cyclic Jacobi) and generalised
// inverses of half-stored symmetric matrices (upper triangle by rows, see
// common/packed.h). Orders are limited to 65535 (half-stored positions must
// fit in 32 bits). All working storage belongs to the call.
#pragma once

#include <cstdint>

namespace tvn {

// Eigenvalues and eigenvectors of the half-stored matrix A of order n
// (A is not changed). eig(1..n) receives the eigenvalues in decreasing order,
// column t of V (leading dimension ldv >= n, note: ldv before n) the unit
// eigenvector of eig(t); es their sum; ineg the count strictly below eigzer.
// Rotations are skipped for off-diagonal elements not above zero*0.001,
// and the sweeps end when the off-diagonal elements' norm is below 1e-6.
// With full_precision instead, to working precision at every scale: an
// element is skipped when it is within a rounding of the geometric mean of
// its two diagonal elements, or of the matrix's norm over n, and the sweeps
// end when one skips every element (the small eigenvalues of a positive
// definite matrix then keep their relative precision).
// Stops the run for n outside 1..65535 and after 500 sweeps without
// convergence; otherwise the results are always complete.
void eigem(const double* A, double* eig, double zero, double eigzer, double& es, int32_t ldv,
           double* V, int32_t n, int32_t& ineg, bool full_precision = false);

// Keeps eigendec.eig(n) and eigendec.vv(n, n) allocated at exactly order n
// (contents kept when the order already matched, undefined otherwise).
void alloc_eig(int32_t n);

// In-place (generalised) inverse of the half-stored matrix A of order n by
// Gauss-Jordan sweeps, pivoting on the largest remaining |diagonal| while it
// exceeds tol. rank = pivots used; rows never pivoted are zero in the result.
// logdet = sum of ln|pivot|, i.e. ln|det| of the pivoted block.
// Returns the number of negative pivots: 0 for a positive (semi-)definite
// matrix; when it is not 0 the matrix is indefinite, and when it is odd the
// determinant of the pivoted block is negative, so logdet is the log of its
// absolute value only. Callers needing a true log determinant must check it.
// iprint prints pivot diagnostics on the screen.
int32_t djvxhf(double* A, double& logdet, double tol, int32_t& rank, int32_t n, bool iprint);

// In-place generalised inverse through the eigen-decomposition: eigenvalues
// (all n, decreasing, into eig) of at least 1.01*tol are kept, the others
// dropped; rank = count kept, logdet = sum of ln of the kept eigenvalues.
// flag has no effect. Fails as eigem does.
void ginverse(double* A, double* eig, double& logdet, double tol, int32_t& rank, int32_t n,
              int32_t flag);

}  // namespace tvn
