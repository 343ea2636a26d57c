// Covariance parameterisation: the parameter vector and its forms, covariance
// matrices to parameter vector and back, the pivoted Cholesky factor, the
// canonical decomposition, partial autocorrelations, a small general inverse
// and the best-point file.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

// ---- parameter vector and forms
// Total number of parameters; fills the counts of estimates and numbers.mfit.
int32_t set_nparms();
namespace covs2parvec_detail {
void set_paraform();
void alloc_1stime();
void transform_covs(bool first);
void covs2canon();
}  // namespace covs2parvec_detail

// ---- pivoted Cholesky factor of a half-stored matrix (in place)
// replaced/stopped are outputs (set false on entry).
void cholesky(double* a, double limit, int32_t n, int32_t r, int32_t npar, int32_t k, bool start,
              bool neworder, bool& replaced, bool& stopped);

// ---- parameter vector to covariance matrices
// x: parameter vector (estimates.nparm, 1-based x[0] = element 1); k matrix
// (0 = residual); ipos running position; n order and leading dimension of
// cov (n x n, column-major); invalid set when the matrix is not valid.
void parvec2covs(double* x, int32_t k, int32_t& ipos, int32_t n, double* cov, bool& invalid);
// Residual matrix from the result of parvec2covs for k = 0 (S: n x n).
void chol2resvar(int32_t n, double* s);

// ---- canonical decomposition G = T L T', R = T (I-L) T'
// g, r half-stored order n; t (n x n column-major); lambda (n).
void get_caneig(int32_t n, const double* g, const double* r, double* t, double* lambda);
// x parameter vector; lambda (q), lam (q x q), iml (q x q: I - Lambda), t (q x q)
// with q = numbers.mfit.
void parvec2canon(const std::string& form, double* x, double* lambda, double* lam, double* iml,
                  double* t, bool& invalid);

// ---- best-point file
// Writes the best point of parameter vector x with log likelihood xlike to
// file fname and replaces model.cov by its matrices.
void writebestpoint(const std::string& fname, double* x, double xlike);
// Reads file fname into model.cov (and estimates.xbest); returns false
// when the file does not exist or cannot be read.
bool readbestpoint(const std::string& fname);

// ---- partial autocorrelations of a correlation matrix (order n, full n x n)
void partial_autocorrs(int32_t n, const double* corr, double* pac);

// ---- small general matrix inverse in place (n x n column-major)
void small_inverse(int32_t n, double* a, bool& singular);

}  // namespace tvn
