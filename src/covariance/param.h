// Covariance parameterisation: the parameter vector and its forms, covariance
// matrices to parameter vector and back, the pivoted Cholesky factor, the
// canonical decomposition, partial autocorrelations, a small general inverse
// and the best-point file.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace tvn {

// ---- the scale of the traits and covariables
// The raw variance of the trait that row i of covariance matrix k belongs to
// (1 when the data have not been scanned or the model does not say); for a
// coefficient of a random regression on powers of its control variable
// ("POL") or on the user's basis functions ("USR"), whose values carry the
// unit of the control variable, that variance over the largest square of the
// coefficient's basis function over the values of the control variable (the
// largest contribution of a unit variance of the coefficient to the
// variance of a record). The floors of the parameters, the pivot
// order and limits of their Cholesky factors and the tolerances of the
// covariance matrices are taken relative to it, so that results do not
// depend on the unit of a trait or of a control variable.
double row_scale(int32_t k, int32_t i);
// Whether the rows of matrix k are coefficients of a random regression whose
// scale includes their basis functions (row_scale).
bool rows_of_coefficients(int32_t k);
// What the scale of a row of matrix k is, for messages: "the "raw" variance
// of its trait", for rows_of_coefficients "... over the largest square of
// its basis function".
std::string row_scale_text(int32_t k);
// A run that reads no data (the sampling run) takes the scale of each trait
// from the covariance matrices of model.cov: the sum of the trait's
// variances over the matrices, its phenotypic variance there (into
// means.tr_var and means.nrec, which row_scale reads).
void scales_from_matrices();
// row_scale(k, i) for i = 1..n.
std::vector<double> row_scales(int32_t k, int32_t n);
// The unit of parameter p (the square root of the scale of the factor row or
// of the element it stands for; 1 for a parameter on the log scale or of a
// canonical decomposition), in which the steps of the maximisation and the
// sampling errors are measured.
double param_scale(int32_t p);
// The bounds of diagonal element x (the matrix's own numbering) of the
// Cholesky factor of matrix k, relative to the standard deviation of its
// trait: on the log scale logmin (half the log of numbers.psmall times the
// scale) and logmax; without logs the smallest absolute value plain, and
// tolog, below which the matrix is better held with log diagonals.
struct diag_floors {
  double logmin, logmax, plain, tolog;
};
diag_floors diag_floor(int32_t k, int32_t x);
// ---- the floor of a matrix at the edge of its parameter space
// The floors of the diagonals of the factor of matrix k lie floor_depth(k)
// (at most 1) times below those of diag_floor, on the scale of the squared
// diagonal, the conditional variance of its row given the rows before it:
// the search along the edge of a matrix lowers them to edge_floor_target, a
// continuation run that starts from a best point below them to lowest_floor
// at most (both relative to the scales of the rows). edge_floor is
// diag_floor lowered so; relative_floor the floor of the conditional
// variance of row x relative to its scale (row_scale). At edge_floor_target
// a matrix whose diagonal is held at its floor is of lower rank to the
// eigenvalue tolerance numbers.eigzer.
double floor_depth(int32_t k);
void set_floor_depth(int32_t k, double depth);
diag_floors edge_floor(int32_t k, int32_t x);
double relative_floor(int32_t k, int32_t x);
double edge_floor_target();
double lowest_floor();
// The tolerance of an eigenvalue of matrix k in the units of its rows below
// which it is not positive definite: numbers.zero, lowered with its floor.
double matrix_zero(int32_t k);
// The rank of matrix k (1..krand, with covariances) at the best point
// (estimates.parbest) to the eigenvalue tolerance numbers.eigzer, its rows in
// the units of their scales.
int32_t rank_at_best(int32_t k);
// The same to the tolerance tol (relative to the scales of the rows).
int32_t rank_at_best(int32_t k, double tol);
// Whether parameter p, a diagonal of a Cholesky factor, lies at its floor
// at the best point (estimates.parbest): an estimate at its bound.
bool param_at_floor(int32_t p);
// The same for the value v of parameter p.
bool param_at_floor(int32_t p, double v);
// Parameter p of value v lies at its floor and the log likelihood rises
// towards the floor (gradient below 0), or it is held at zero (below): the
// maximisation holds it there (a parameter held at zero: at its value).
bool pinned_at_floor(int32_t p, double v, double gradient);
// Whether the diagonal of the factor in row x (the matrix's own numbering)
// of matrix k, residual step t, lies at its floor.
bool variance_at_floor(int32_t k, int32_t x, int32_t t = 1);
// The parameter of that diagonal, 0 when there is none.
int32_t diagonal_param(int32_t k, int32_t x, int32_t t = 1);
// A variance at its bound 0 (estimates.atzero): parameter p, a diagonal of a
// factor held at its floor while its effect is left out of the data part,
// which is the model with that variance 0. zero_nestable: p is a variance
// that can be held so, a random-effect variance without covariances (a
// matrix of order 1 or a diagonal one) whose effect enters the data part
// through plain incidences. row_held_at_zero: the variance of row x of
// matrix k is held so. A matrix at rank 0 is held so as a whole: every
// diagonal of its factor at its floor, every other element at 0 (all its
// parameters held at zero), the model without its effect.
bool held_at_zero(int32_t p);
bool zero_nestable(int32_t p);
bool row_held_at_zero(int32_t k, int32_t x);
// Whether any parameter is held at zero.
bool any_held_at_zero();
// Whether matrix k, with covariances (not pivots_are_variances), lies at
// rank 0 at the best point (every diagonal of its factor at its floor), no
// parameter of it held fixed, and the model can leave its effect out (it
// enters the data part through plain incidences): the whole matrix at 0 is
// the model without that effect.
bool rank0_nestable(int32_t k);
// The parameters at their floor at the best point, not held fixed: the
// diagonals that the model can take to 0 by leaving an effect out (the
// variances of zero_nestable and the diagonals of the matrices of
// rank0_nestable), and the others.
std::vector<int32_t> floors_nestable();
std::vector<int32_t> floors_kept();
// Whether any parameter is held at its floor with its effect in the model
// (estimates.atfloor).
bool any_held_at_floor();
// Whether parameter p is held fixed (fixparameters.fixcovparm).
bool param_fixed(int32_t p);
// Whether the diagonals of the factor of matrix k are its variances (a
// matrix of order 1 or a diagonal one): a diagonal at its floor is then a
// variance at its bound, else the matrix lies at the edge of its parameter
// space, of lower rank.
bool pivots_are_variances(int32_t k);
// The number of diagonals of the factor of matrix k (residual step t) at
// their floor at the best point.
int32_t pivots_at_floor(int32_t k, int32_t t = 1);
// Eigenvalues below lim of the half-stored matrix packed (order q) with its
// rows and columns divided by the square roots of scale (null: as it stands);
// ev (q) and vv (q x q) receive the eigenvalues and vectors when given.
int32_t count_scaled_below(const double* packed, const double* scale, int32_t q, double lim,
                           double* ev = nullptr, double* vv = nullptr);

// The scales of the rows of a residual matrix of records grouped by trait:
// nrec[t - 1] rows of trait t, t = 1..nq.
std::vector<double> record_scales(const int32_t* nrec, int32_t nq);
// Inverses of a half-stored matrix a (order n) in place, taken in the units
// of the scales of its rows (scale, n values; null: as it stands): the
// tolerance tol applies to the matrix with rows and columns divided by the
// square roots of the scales, and logdet is that of a itself when the rank
// is full. As djvxhf and ginverse (eig: the eigenvalues of the scaled matrix).
int32_t scaled_djvxhf(double* a, double& logdet, double tol, int32_t& rank, int32_t n, const double* scale);
void scaled_ginverse(double* a, double* eig, double& logdet, double tol, int32_t& rank, int32_t n,
                     const double* scale);

// ---- parameter vector and forms
// Total number of parameters; fills the counts of estimates and numbers.mfit.
int32_t set_nparms();
// Name of a parameter or component: code, blank, letter, indices in 2 columns.
std::string pname(const char* code, char letter, int32_t i, int32_t j, int32_t step = -1);
// The line of a residual covariance held at zero because its starting value
// was 0 (residualvars.fixres_start), on the screen and beside the sampling
// errors of the summary.
inline constexpr const char* held_zero_se_line = " -> Standard errors derived from the AI-matrix are not correct";
namespace covs2parvec_detail {
void set_paraform();
void alloc_1stime();
// Matrix k into the parameter vector from position npar + 1; given_order:
// the factor takes the pivot order of estimates.index as it stands (that
// of a file) instead of choosing one.
void transform_covs(int32_t k, int32_t& npar, bool first, bool given_order = false);
// report: the first call of the run (covs2parvec(true)) writes the message
// of each covariance started at zero; the later ones hold them silently.
void fixresvars(bool report);
void covs2canon();
}  // namespace covs2parvec_detail

// ---- pivoted Cholesky factor of a half-stored matrix (in place)
// replaced/stopped are outputs (set false on entry). scale (n, the matrix's
// own row order), when given, makes the limits relative: the pivot of row x
// is compared with limit times scale[x - 1].
void cholesky(double* a, double limit, int32_t n, int32_t r, int32_t npar, int32_t k, bool start,
              bool neworder, bool& replaced, bool& stopped, const double* scale = nullptr);

// ---- parameter vector to covariance matrices
// x: parameter vector (estimates.nparm, 1-based x[0] = element 1); k matrix
// (0 = residual); ipos running position; n order and leading dimension of
// cov (n x n, column-major); invalid set when the matrix is not valid.
void parvec2covs(double* x, int32_t k, int32_t& ipos, int32_t n, double* cov, bool& invalid);
// Residual matrix from the result of parvec2covs for k = 0 (S: n x n).
void chol2resvar(int32_t n, double* s);

// ---- canonical decomposition G = T L T', R = T (I-L) T'
// g, r half-stored order n; t (n x n column-major); lambda (n).
// The eigenvalues lambda of P^-1 G (P = G + R), largest first, with the
// transformation t and the eigenvectors w of the pair scaled to P's
// correlations (t, w: n x n column-major, either may be null). The
// decomposition is that of the correlation matrix of P and the matrix of G
// scaled alike, to working precision, so that it does not depend on the
// units of the traits. Returns false when P is not positive definite; with
// floor > 0 the eigenvalues of P's correlation matrix are raised to floor
// and the decomposition completed all the same (outputs 0 for a diagonal of
// P that is not positive).
bool canonical_pair(int32_t n, const double* g, const double* r, double floor, double* lambda, double* t,
                    double* w);
// canonical_pair with the floor numbers.eigzer, lambda clamped into
// [penalties.ceig_min, penalties.ceig_max].
void get_caneig(int32_t n, const double* g, const double* r, double* t, double* lambda);
// x parameter vector; lambda (q), lam (q x q), iml (q x q: I - Lambda), t (q x q)
// with q = numbers.mfit.
void parvec2canon(const std::string& form, double* x, double* lambda, double* lam, double* iml,
                  double* t, bool& invalid);

// ---- best-point file
// which: 0 best point, -1 log-likelihood-only file, -2 pooling best point,
// 1..999 numbered best point, 1000 or more nothing; copyunit: 0 none, else
// the matrix groups also go to the open unit |copyunit|. Builds the matrices
// from estimates.parbest and replaces model.cov by them. The file is written
// whole; one that cannot be written stops the run.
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
// True when the best point was taken from the file.
bool readbestpoint(int32_t unit, double* comps, double& xlike, bool report);
// The same from a file in this layout that the caller has opened and read
// past its first line (messages name it as `name`): the matrix groups only,
// the stream left open; xlike and estimates.xbest end as -1e36 (no log L
// read).
bool readbestpoint(std::istream& in, const std::string& name, double* comps, double& xlike, bool report);
// The best point this run holds (estimates.parbest, estimates.xbest) into
// comps and model.cov as readbestpoint takes them from the file. The file
// is checked against it: one that does not hold it (missing, or another
// run's) is reported and written again.
void bestpoint_covs(double* comps);
// The same without the file: the searches start again from the best point
// they hold, while the file may hold a better one (see estimates.filebest).
void best_covs(double* comps);

// ---- partial autocorrelations of a correlation matrix (full, leading dim lda)
void cor2pac(double* r, double* nn, double* d1, double* d3, double tol, int32_t m, int32_t lda);

// ---- small general matrix inverse in place (lda x n column-major)
void invvert(double* a, int32_t lda, int32_t n, bool& fail);

}  // namespace tvn
