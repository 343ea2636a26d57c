// Penalised REML: the penalty terms on canonical eigenvalues and covariance
// matrices, their first derivatives for the gradient and second derivatives
// for the average-information matrix, and the penalised runs.
//
// Every routine works on the `penalties_t` / `penpac_t` records passed in
// (the forms without them use the analysis' records) and takes the
// covariance matrices of a parameter vector from a `pensource_t`: in an
// analysis `parvec2covs` and `chol2resvar`, in tests given matrices. The
// value and the arrays the derivative steps read always describe the last
// point evaluated; the derivative routines only add to the arrays passed in.
//
// The likelihood calls, per evaluation of a penalised run: `add_penalty`
// after the REML -2 log L is complete. Per AI-REML iterate, at the point of
// that evaluation: `add_pen4der2` after the average-information matrix is
// formed (before fixed parameters are cleared), `add_pen4der1` while the
// gradient still holds terms of -2 log L. Both need the derivative matrices
// of the covariance inverses of that point (`g_inverse`, `rinverse` with
// derivatives: randomvars.td0, penalties.ddsig and td00). The likelihood
// set-up calls `penalty_setup` once before the first evaluation.
//
// The penalty terms of penalised REML (penalty, `penalty/penalty.h`) are
// called by the likelihood: `penalty_setup` once with the likelihood arrays
// (the stacks of `penalties` and `penpac`, and the refusal of searches whose
// derivatives a penalty lacks), `add_penalty` at the end of every penalised
// evaluation (the value of "CANEIG", "KANEIG", "COVARM" or "CORREL", scaled,
// or of "PACPAC", "KORREL" with, for an evaluation with derivatives, their
// gradient and second derivatives, into -2 log L), and per AI-REML iterate
// `add_pen4der1` (gradient) and `add_pen4der2` (AI matrix) at that point,
// from what the evaluation and the covariance derivative matrices left (the
// two steps in either order); `get_d2sigma` and `get_d2corr` give the second
// derivatives of a covariance and a correlation matrix. The Beta priors on
// correlations and partial autocorrelations (`pac_penalise`) rest on the
// chain of `penalty/corrchain.h` (`stdevs`, `correls`, `pacs` for each
// penalised matrix and the phenotypic target; `pac_calculs`), which writes
// the derivative slices of `penpac`. They take the `penalties_t` /
// `penpac_t` records, the `randomvars_t` of the point and a `pensource_t`
// (the matrices of a parameter vector) as arguments. The penalty library also
// holds the shrinkage target (`get_pentarget`, `make_starget` with its run
// mode, `check_pentarget`: `penalties.pentarget`, "PenTargetMatrix") and the
// adjustment of starting correlation matrices (`check_rgstart`: `model.cov`).
#pragma once

#include <cstdint>
#include <vector>

#include "common/penalties.h"
#include "common/randomvars.h"
#include "covariance/covinv.h"

namespace tvn {

// Covariance matrix k of a parameter vector, and the residual matrix from
// the result for k = 0.
struct pensource_t {
  covsource_t covs;
  resvarsource_t tores;
};
// parvec2covs and chol2resvar.
const pensource_t& parvec_source();

// ---- set-up
// The penalty arrays of a penalised run (the stacks over the covariance
// matrices, the derivative slices and the Beta-type derivatives), then the
// refusals of combinations whose derivatives are not available to the
// search that will run. Stops with a message for a reduced-rank model
// (unless daredevil), a permanent-environment effect within the residual, an
// unknown kind or form of penalty, and the refusals of refuse_penalty_search.
void penalty_setup();
void alloc_penalty_arrays(penalties_t& pn, penpac_t& pp);
// Stops when the search of this type would need derivatives the penalty
// does not have: "CANEIG" without the canonical parameterisation with a
// derivative-based search (AI-REML: types 1, 6, 8, 11, or force_check).
void refuse_penalty_search(const penalties_t& pn, int32_t search_type);

// ---- value of one evaluation
// Adds the penalty of x (nparm elements) to m2logl: the Beta-type penalties
// unchanged, the weighted ones as ptune * penscale * pen; sets penscale and
// penpen. q: order of the first random-effect covariance matrix; iopt: the
// evaluation option (>= 1: the Beta-type penalties also form their
// derivatives). Nothing happens when ptune is 0 and no Beta-type penalty on
// correlations is in force. invalid: a penalised matrix is not positive
// definite (the point is invalid; m2logl is then unchanged). re: the
// random-effect derivative matrices of x (with iopt >= 1).
void add_penalty(penalties_t& pn, penpac_t& pp, double* x, int32_t iopt, int32_t q, double& m2logl,
                 bool& invalid, const pensource_t& src, const randomvars_t& re = randomvars);
void add_penalty(double* x, int32_t iopt, int32_t q, double& m2logl, bool& invalid);

// The penalty routines, each returning the raw value pen.
// "CANEIG": spread of the canonical eigenvalues; leaves pn.caneig.
void can1_penalise(penalties_t& pn, double& pen, double* x, bool& invalid, const pensource_t& src);
// "KANEIG": Beta density of the canonical eigenvalues, already weighted;
// leaves pn.caneig and, with iopt >= 1, pp.d1pen and pp.d2pen.
void can_penalise(penalties_t& pn, penpac_t& pp, int32_t iopt, double& pen, double* x, bool& invalid);
// "COVARM", "CORREL": w ln|A| + tr(A^-1 T) over the penalised matrices;
// leaves ffwish, pensig, pencorr, penss, pensiginv and penprod.
void iwish_penalise(penalties_t& pn, double& pen, double* x, bool& invalid, const pensource_t& src);
// "PACPAC", "KORREL": minus the log of the Beta priors of the partial
// autocorrelations or correlations of the penalised matrices, towards 0 or
// the phenotypic values; leaves the chain's arrays and, with iopt >= 1, the
// derivatives pp.d1pen and pp.d2pen with respect to every parameter (from
// the derivative matrices of x: pn.ddsig and re). invalid: a matrix of x
// is not valid or has a correlation of magnitude 1 without a target.
void pac_penalise(penalties_t& pn, penpac_t& pp, const randomvars_t& re, int32_t iopt, double& pen, double* x,
                  bool& invalid, const pensource_t& src);

// ---- values shared with the penalties of pooling
// The "CANEIG" value of one set of canonical eigenvalues lambda, clamped into
// [numbers.small, 1 - numbers.small]: the sum of squared deviations from
// their mean of the values (logs: of their logarithms), with bothlogs plus
// that of ln(1 - value).
double caneig_spread(const std::vector<double>& lambda, bool logs, bool bothlogs);
// The "KANEIG" value of the values c, all within (0, 1): minus their log
// density under the Beta distribution whose mode is their mean and whose
// parameters add up to the effective sample size ness.
double beta_eigen_penalty(const std::vector<double>& c, double ness);

// ---- derivatives at the point of the last evaluation
// Adds d(penalty on -2 log L)/d theta_p to devl1[p - 1], p = 1..nparm.
void add_pen4der1(const penalties_t& pn, const penpac_t& pp, double* devl1);
// Adds the second derivatives to the half-stored dypy2 (ihmssf positions).
void add_pen4der2(const penalties_t& pn, const penpac_t& pp, const randomvars_t& re, double* dypy2);

// d2 Sigma_k / d theta_i d theta_j (n x n, leading dimension n) into d2s;
// k = -1 the phenotypic matrix (the sum of all), 0 the residual, 1..krand a
// random effect. zero: every element of d2s is 0.
void get_d2sigma(int32_t i, int32_t j, int32_t k, int32_t n, bool& zero, double* d2s,
                 const randomvars_t& re, const penalties_t& pn);
void get_d2sigma(int32_t i, int32_t j, int32_t k, int32_t n, bool& zero, double* d2s);

// d2 R_k / d theta_i d theta_j of the correlation matrix R = S Sigma S of
// penalised matrix k (n x n, leading dimension n) into x, at the point of the
// last evaluation (pn.pensig, pn.penss) and its derivative matrices
// (pn.ddsig, and the factor derivatives in re for the Cholesky form).
void get_d2corr(int32_t i, int32_t j, int32_t k, int32_t n, double* x, const randomvars_t& re,
                const penalties_t& pn);

// ---- shrinkage target and starting matrices of penalised runs
// The target of "COVARM"/"CORREL" into penalties.pentarget (mfit x mfit):
// built from the model's covariance matrices (option "PHENV" outside a
// continuation run; the caller has them at the unpenalised estimates), else
// read from "PenTargetMatrix" (exactly mfit(mfit+1)/2 numbers, the upper
// triangle by rows) and checked; a line on the screen and the log says
// which.
void get_pentarget();
// The target of "PenTargetMatrix": exactly mfit(mfit+1)/2 numbers, the
// upper triangle by rows (another count, or a value that is not a number,
// stops the run), checked (check_pentarget) into penalties.pentarget.
void read_pentarget_file();
// The half-stored target h of order q into both triangles of
// penalties.pentarget (sized q x q).
void expand_pentarget(const double* h, int32_t q);
// Builds the target as the phenotypic covariance (or correlation) matrix,
// the residual left out in random regression analyses, and writes it to
// "PenTargetMatrix"; a target that is not positive definite stops the run.
// With penalties.best2phen a run mode of its own: from "BestPoint" of the
// previous run, ending the run.
void make_starget();
// A user's half-stored target h of order mfit: a negative eigenvalue stops
// the run, one below 10 eigzer is cautioned; with "CORREL" a diagonal other
// than 1 stops it.
void check_pentarget(const double* h);
// Each penalised, not diagonal random-effect matrix of model.cov whose
// correlation matrix has an eigenvalue below 0.01 is shrunk towards the
// identity (variances kept) until its smallest eigenvalue is 0.01; the
// parameter vector is rebuilt after each change.
void check_rgstart();
// Matrix k of model.cov (upper triangle by rows, only the diagonal of a
// diagonal matrix) in full, order n, leading dimension ld.
void full_cov(int32_t k, int32_t n, double* a, int32_t ld);
// Correlation matrix of a in place (order n, leading dimension ld); a
// product of two variances below the operational zero stops the run.
void cov2cor_checked(double* a, int32_t n, int32_t ld);

namespace pen {
// Covariance matrix k (order m, column-major) from the result of
// parvec2covs: L L' in the factor forms, itself in "Original".
void effect_matrix(int32_t k, int32_t m, std::vector<double>& s);
}  // namespace pen

}  // namespace tvn
