// The likelihood: set-up, factorisation, log likelihood and derivatives.
//
// For the maximisation (estimation, PX-EM, pooling of part analyses) and for
// the runs that factorise the equations once (BLUP only, SNP by SNP, the
// invert-only run): at a parameter vector it builds the mixed model
// equations (mme), factorises them by supernodes or by columns, and gives
// -2 log L = log det C + y'Py + the log determinants of the relationship and
// covariance matrices (no 2 pi term; the penalty in penalised runs), its
// first derivatives (traced against the dense inverse, the sparse inverse
// "inwert" or the adjoint of the factorisation "audiff") and the
// average-information matrix (one pass over "recoded3.bin").
//
// An evaluation works on the records of a likectx_t (the storage, the
// covariance inverses, work matrices, factor key, solutions and derivatives
// of one point) with the searchstate_t of the maximisation (counters, the
// cache of evaluated points, the best point and "BestPoint"); the forms
// without them use the analysis' records (analysis_likectx(),
// analysis_search()). The factorisation kernels take the factor storage
// (factor_t of common/factor.h) passed in.
//
// Status: a pattern that lacks an element is re-ordered and built again (a
// fourth re-ordering stops the run); a residual or covariance matrix that is
// not positive definite makes the point invalid (log L = -1e36 to the
// search), never a result;
// a supernodal factorisation that meets a pivot that is not positive is
// repeated by columns, and that storage kept from then on. Every data pass
// runs over the subject tiles of mme where it can, and BLAS outside our own
// parallel regions runs in one thread: no result depends on the thread
// count.
#pragma once

#include <cstdint>
#include <functional>

#include "common/datavecs.h"
#include "common/densemme.h"
#include "common/derivs.h"
#include "common/estimates.h"
#include "common/factor.h"
#include "common/likelihoods.h"
#include "common/penalties.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "mme/mme.h"

namespace tvn {

// Before the likelihood storage: the raw variances of the traits and the
// starting variances against them (warn, pause or stop), then the changes of
// the maximisation strategy the model calls for.
void checkraw();
void tweak_more();

// ---- one evaluation of the log likelihood
// The records an evaluation works on: the storage of the mixed model matrix
// and its factor, the covariance inverses, the per-subject work matrices, the
// key of the factor held with log det C and y'Py (lk.current, detc, ypy,
// nfactor, nreuse), the solutions, the gradient and AI matrix of the point
// (dr) and the relationship sources. analysis_likectx() names the analysis'
// records; a re-ordering of the equations always works on the analysis'
// structure.
struct likectx_t {
  sparse_t& sp;
  densemme_t& dm;
  randomvars_t& gv;
  residualvars_t& rv;
  ddvecs_t& dv;
  likelihoods_t& lk;
  solutions_t& sol;
  derivs_t& dr;
  relsources_t src;
};
likectx_t analysis_likectx();

// The state a maximisation keeps over its evaluations: the counters, the
// cache of evaluated points and the flags "improved" and "first log L"
// (lk.lcall, ncall, likesav, nlogl, xlast, improved, firstlogl), the best
// point (est.xbest, parbest, bestpen, xbest00, with the solutions of that
// point in the context's sol.solsave) and the penalty stacks. bestfile: each
// new best point is written to "BestPoint" (the analysis' state only; it
// is written from the analysis' records). analysis_search() names the
// analysis' records.
struct searchstate_t {
  likelihoods_t& lk;
  estimates_t& est;
  penalties_t& pen;
  penpac_t& pac;
  bool bestfile = true;
};
searchstate_t analysis_search();

// REML log likelihood at x (nparm elements): -2 log L into m2logl and log L
// into logl, penalty included in penalised runs (1e36 and -1e36 at an
// invalid point; no 2 pi term). iopt: 0 plain (unpenalised runs answer a
// point already evaluated from the cache), 1 no look-up and the derivative
// matrices of the covariance inverses, -1 no look-up, -2 validation: no
// look-up, and afterwards log det C, y'Py, the covariance log determinants
// and the key of the factor are zeroed, nothing counted, cached or taken as
// best. Leaves the factor and (sparse storage) the solutions of the point
// in c, and keeps the cache, the counters and the best point in s. A
// re-ordering of the equations that the build asks for is made
// (reorder_equations) and the point built again.
void loglike(likectx_t& c, searchstate_t& s, double* x, int32_t nparm, double& m2logl, double& logl,
             int32_t iopt);
void loglike(double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt);
// The solutions s(1..n-1) of C s = r from the factor of the matrix bordered
// by r in row n (column j of f holds L(., j) and, in row n, b_j of L b = r):
// L' s = b from the last column up. Independent subtrees of the elimination
// tree are solved by the team, each column by the same dot product, so the
// solutions do not depend on the thread count; s(0) and s(n) are set to 0.
void bordered_solve(const factor_t& f, int32_t n, Vec<double>& s);

// What setget_cfactor leaves: the factor of the point is current (or the
// point was found, or is invalid), or the pattern of the factor lacks an
// element of the matrix and the equations are to be re-ordered before the
// point is built again (nothing of the point is kept).
enum class factor_status { done, reorder };

// Makes the factor of the augmented mixed model matrix current for x: the
// covariance inverses, the look-up in the cache of s (iopt 0, unpenalised
// runs: found, with logl and m2logl), reuse of the factor held when no
// parameter moved by more than numbers.zero (newpoint false), else build
// and factorise, supernodal first with the column factorisation as its
// fall-back. Sparse storage leaves lk.detc and lk.ypy; dense storage with
// solve also the solutions. invalid: a covariance matrix is not valid, or
// (options.mmmposdef) the matrix is not positive definite. timing: time the
// call and print the rebuild time. The form without a context works on the
// analysis' records and makes the re-orderings itself.
factor_status setget_cfactor(likectx_t& c, searchstate_t& s, double* x, int32_t nparm, int32_t iopt,
                             bool& newpoint, bool solve, bool timing, bool& found, bool& invalid,
                             double& logl, double& m2logl);
void setget_cfactor(double* x, int32_t nparm, int32_t iopt, bool& newpoint, bool solve, bool timing,
                    bool& found, bool& invalid, double& logl, double& m2logl);
// The factor held and the cache of evaluated points of s forgotten: the
// model itself changed (a variance held at zero, its effect out of the data
// part), so nothing evaluated before answers for the same parameters now.
void forget_evaluations(likectx_t& c, searchstate_t& s);
// Re-orders the analysis' equations after a factor_status::reorder (the
// reorders-th time in one evaluation; beyond three the run stops): new
// orders, pattern and equation numbers, the values storage of c.sp again.
void reorder_equations(likectx_t& c, int32_t reorders);
// The stop after the first factorisation of a run met a pivot that is not
// positive at row irow: message lines 1 and 2 filled by the caller, then the
// equation, the fixed effect, trait and level it belongs to.
[[noreturn]] void write_warnfix(int32_t irow);
// Test seam: when set, reorder_equations calls it in place of
// redo_eqnorders and new_eqnnos.
inline std::function<void()> reorder_seam;

// Work storage of the likelihood (once per run); alloc_resids allocates the
// residual inverses per trait combination where missing and presets the
// residual components to -1.
void setup4like();
void alloc_resids();

// Storage of the mixed model matrix. Dense: setupdense numbers the equations
// kept (set_jeq4snap in SNP-by-SNP runs, the SNP equations last), maps them
// (set_ieqnew0), renumbers the recoded data and allocates the storage
// (setupdense_storage). Sparse: setup4mmm allocates the value arrays and
// fixes the order of the dense trailing block of the factor.
void setupdense();
void set_jeq4snap();
void set_ieqnew0(int32_t n);
void setupdense_storage();
void setup4mmm();
// Bytes the factor of the mixed model matrix of order n and its inverse
// take: dense, the n x n matrix factorised and inverted in place; sparse,
// the factor's values and pattern in f and a copy of its values for the
// inverse.
int64_t factor_inverse_bytes(const factor_t& f, int32_t n, bool dense);
// The line of that memory beside the memory available now (screen and log),
// written by both storage set-ups once their sizes are known.
void report_factor_memory();
// Order of the trailing block of the n columns of f whose columns are at
// least denseprop per cent full, at most maxdense.
int32_t dense_tail(int32_t n, const factor_t& f, double denseprop, int32_t maxdense);

// Reverse-mode differentiation of the Cholesky factor held in f (the n
// columns, f.dia and f.xspars): on entry f.fdia holds the seed dF/dL(j,j)
// of a function F of the factor and f.foff zeros; on return f.fdia and
// f.foff hold dF/da(i,j) for every element of the lower triangle of A =
// LL' on the pattern, each element one variable. autodiff_1 undoes the
// column factorisation (ggsfct; its dense trailing block of order
// f.mmdense first, f.ttt2 released on return), autodiff_2 the supernodal
// one (partition f.inode/f.nnode; a block the factorisation kept in f.ttt2
// is released first). With seeds 1/L(j,j) (F = 1/2 log|A|) the adjoints
// are the elements of A^-1 on the pattern, the diagonal halved.
void autodiff_1(int32_t n, factor_t& f);
void autodiff_2(int32_t n, factor_t& f);

// Gradient of log L on the covariance scale at the point of the last
// evaluation of c that kept its factor (sparse: the factor of the augmented
// matrix in c.sp, dense: the factor of C in c.dm.zhzfull; the solutions and
// the covariance inverses and derivative matrices of that point): c.dr.devl1
// and its norm c.dr.lnorm, from c.dr.devc (traces and y'Py terms) and the
// log-determinant terms, with the penalty terms of s in penalised runs. By
// the dense inverse, the sparse inverse ("inwert") or reverse-mode
// differentiation of the factorisation (options.supernode2, "audiff"). The
// factor is gone afterwards (c.lk.current cleared). The form without
// arguments works on the analysis' records.
void derivatives_mmm(likectx_t& c, const searchstate_t& s);
void derivatives_mmm();
// The work array of the pattern's size that the sparse gradient keeps from
// one call to the next (f.foff_kept), released when no gradient follows.
void release_gradient_work(factor_t& f);
// Adds d(y'Py)/dtheta of every parameter to c.dr.devc: the residual terms
// in one pass over the recoded data (set up by the caller), the
// random-effect terms from the solutions of c.
void der1_ypy(likectx_t& c);
void der1_ypy();
// The observations of the subject in the record buffers become residuals at
// the solutions s (incidence values of dv): all fitted effects subtracted,
// or with fixed_only the fixed effects and covariables only; the form with
// d those of the subject held in d. The form without them takes the
// analysis' records.
void calc_residuals(bool fixed_only, const ddvecs_t& dv, const Vec<double>& s, datavecs_t& d);
void calc_residuals(bool fixed_only, const ddvecs_t& dv, const Vec<double>& s);
void calc_residuals(bool fixed_only);
// D (x) K^-1 of random effect k and parameter p, D = dSigma_k^-1/dtheta_p,
// added into the analysis' storage of the mixed model matrix.
void mmm_peds_der1(int32_t k, int32_t p);

// ---- numeric sparse Cholesky factorisation in place, in compressed factor
// storage: on return dia holds L(j,j) (the square root of the pivot) and
// xspars the factor's off-diagonal values at the positions of the pattern.
// Both routines give the same factor up to rounding; their results never
// depend on the number of threads.
// Left-looking column factorisation of the n columns of f; the last mmdense
// columns are factorised as one dense block (left in f.ttt2). iflag 0 on
// success, else the row of the first pivot below tol: columns before it hold
// the factor, it and all later columns (the dense block included) keep the
// values they had on entry. A failure of the dense block is reported like a
// pivot failure, with the row at which its factorisation stopped.
void ggsfct(int32_t mmdense, int32_t n, factor_t& f, int32_t& iflag, double tol, bool verbose);
// The same on the analysis' matrix (record sparse).
void ggsfct(int32_t mmdense, int32_t n, int32_t& iflag, double tol, bool verbose);

// Supernodal right-looking factorisation on the partition f.inode / f.nnode
// (count_nodes). Returns 0, or the row of the pivot of a diagonal block that
// is not positive definite (after a warning): the matrix is then left partly
// factorised, and the caller rebuilds it and factorises it by columns
// (f.nodes_failed keeps the storage on columns from then on).
int32_t jvgsfct_right_nodes(int32_t n, factor_t& f);
int32_t jvgsfct_right_nodes(int32_t n);
// The storage is factorised by supernodes: the run asks for them
// (options.supernode) and none of its supernodal factorisations failed.
bool use_supernodes(const factor_t& f);

// Test seam: when positive, the dense factorisation of that supernode
// reports a failure.
inline int32_t jvgsfct_fail_node = 0;
// Doubles of the store that holds the updates of the threads' subtrees
// beyond them, formed once before they are pushed; runs of nodes that fit
// it are taken one after the other (tests make it small).
inline int64_t jvgsfct_replay_store = int64_t{1} << 24;

namespace front {
// Dense Cholesky factorisation of the lower triangle of the n x n matrix a
// (leading dimension lda) by the team version, in a parallel region of its
// own; its strict upper triangle is left as it stands, as dpotrf leaves it.
// Returns the info of LAPACK's dpotrf.
int dense_cholesky(int n, double* a, int64_t lda);
}  // namespace front

// ---- the average-information matrix
// c.dr.devl2 = -0.5 x the AI matrix of -2 log L at the point of the last
// evaluation of c: the factor of the coefficient matrix (c.sp or c.dm) and
// the solutions c.sol.solns, the covariance inverses and derivative
// matrices (c.gv.td, the residual derivatives in c.rv) of that point, with
// the penalty terms of s in penalised runs. The form with n (not read)
// works on the analysis' records.
void average_info(likectx_t& c, const searchstate_t& s);
void average_info(int32_t& n);

}  // namespace tvn
