// Covariance parameterisation: the parameter vector and its forms, covariance
// matrices to parameter vector and back, the pivoted Cholesky factor, the
// canonical decomposition, partial autocorrelations, a small general inverse
// and the best-point file.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace tvn {

// ---- parameter vector and forms
// Total number of parameters; fills the counts of estimates and numbers.mfit.
int32_t set_nparms();
// Name of a parameter or component: code, blank, letter, indices in 2 columns.
std::string pname(const char* code, char letter, int32_t i, int32_t j, int32_t step = -1);
namespace covs2parvec_detail {
void set_paraform();
void alloc_1stime();
void transform_covs(int32_t k, int32_t& npar, bool first);
void fixresvars();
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
// which: 0 best point, -1 log-likelihood-only file, -2 pooling best point,
// 1..999 numbered best point, 1000 or more nothing; copyunit: 0 none, else
// the matrix groups also go to the open unit |copyunit|. Builds the matrices
// from estimates.parbest and replaces model.cov by them.
void writebestpoint(int32_t which, int32_t copyunit);
// The first line of a best-point file (with its line end): log L
// (estimates.xbest), the number of parameters and of equations, in penalised
// runs the tuning factor and the unpenalised log L, in single-step runs lambda.
std::string bestpoint_head();
// The matrix groups of model.cov as the best-point file holds them (each
// group on lines of its own, five values to a line or, with one_line, all on
// one; every value with 17 significant digits).
void write_bestgroups(std::ostream& out, bool one_line = false);
// Reads filenames.bestfile (unit > 0): comps (estimates.nsigz) and model.cov
// receive the components, xlike and estimates.xbest the log L of line 1.
// A file that is missing or does not fit the analysis (another number of
// parameters, groups of other sizes, values left over) is reported and
// ignored: nothing is changed, xlike and the best log L so far included.
void readbestpoint(int32_t unit, double* comps, double& xlike, bool report);
// The same from a file in this layout that the caller has opened and read
// past its first line: the matrix groups only, the stream left open;
// xlike and estimates.xbest end as -1e36 (no log L read).
void readbestpoint(std::istream& in, double* comps, double& xlike, bool report);

// ---- partial autocorrelations of a correlation matrix (full, leading dim lda)
void cor2pac(double* r, double* nn, double* d1, double* d3, double tol, int32_t m, int32_t lda);

// ---- small general matrix inverse in place (lda x n column-major)
void invvert(double* a, int32_t lda, int32_t n, bool& fail);

}  // namespace tvn
