// EM and PX-EM iterates of the REML maximisation: per iterate the solutions
// and the inverse of the coefficient matrix, the quadratic forms and trace
// terms of every random effect, their EM (or PX-EM) covariance update, the
// residual update from one pass over the recoded data, the log likelihood
// at the new point, one iterate line and the tests for convergence and for a
// step that lowered log L.
#pragma once

#include <cstdint>
#include <vector>

#include "common/logical.h"
#include "common/tvn_array.h"
#include "estimation/likefns.h"
#include "pxem/pxem.h"

namespace tvn {

// At most maxits iterates from estimates.parvec. iter: running number of the
// iterates of the maximisation (0: the iterate-0 line is written first);
// logl: log L at the start (rebuilt from the best point with
// options.reconstruct); handover: in search type 6 without an explicitly
// chosen algorithm the call ends once an iterate gains less than this.
// Evaluates log L through lf and runs on the object lf is bound to: its
// parameter vector and best point (estimates_of), the solve and inverse in
// its context's storage.
void em_algorithm(int32_t maxits, int32_t& iter, double& logl, double handover, const likefns_t& lf = likefns);

namespace em_detail {

// Work arrays of the residual update for one subject: the equations and
// design values of each record, the equations the subject uses with the
// elements of the inverse coefficient matrix among them, and the expected
// residual cross-products e e' + W Ci W'.
struct wcwnw_t {
  Vec<int32_t> nn;       // (mobs): equations of record d
  Mat<int32_t> iadd;     // (g, mobs): their numbers
  Mat<int32_t> jadd;     // (g, mobs): their ranks among the subject's equations
  Mat<logical> unity;    // (g, mobs): design value exactly 1
  Mat<double> row;       // (g, mobs): design values
  Vec<double> wc;        // (nsrow): one row of Ci times a design row, by rank
  Vec<int32_t> mmall;    // (nsrow): rank of an equation among the used ones
  Vec<logical> llall;    // (nsrow): the subject uses the equation
  Vec<int32_t> iiall;    // (nsrow): the used equations, ascending
  Mat<double> wcw;       // (mobs, mobs): S = e e' + W Ci W', lower triangle
  Vec<double> cc;        // (g(g+1)/2): Ci among the used equations, by rank
  Vec<logical> llcc;     // (g(g+1)/2): element available
  int32_t nused = 0;     // equations the subject uses
};

// What one call shares with its steps. c and s: the evaluation object the
// iterates run on (its storage with the factor the last evaluation kept,
// covariance inverses, per-subject work matrices, solutions and relationship
// sources; the parameter vector and best point in s.est); by default the
// analysis' records.
struct emstate_t {
  emstate_t() : emstate_t(analysis_likectx(), analysis_search()) {}
  emstate_t(likectx_t ctx, searchstate_t ss) : c(ctx), s(ss) {}
  likectx_t c;
  searchstate_t s;
  bool joint = false;     // PX regressions of all effects together
  bool plainem = true;    // neither PX-EM nor a reduced-rank model
  bool pxflag = false;    // PX-EM in effect for this iterate's M-step
  Mat<double> qq, tt;     // (mfit(mfit+1)/2, krand): quadratic forms, trace terms
  Mat<double> mres;       // (nrparm, nrparm): M of the residual system, lower triangle
  Vec<double> vres;       // (nrparm): its right-hand side v
  Mat<double> dwork;      // (mobs, mobs): derivative matrix of one parameter
  Mat<double> pwork;      // (mobs, mobs): random regression, R^-1 dR/da
  int32_t npx = 0;        // PX regression coefficients
  bool switched = false;  // the joint M-step gave up the expansion
  pxoutside_t outside;    // the inverse's elements the regressions read outside the factor's pattern
  wcwnw_t w;
};

// tr(A B) for symmetric A and B of order n, both column-major with leading
// dimension ld, read from their lower triangles; zero elements of B skipped.
double calc_symtrace(int32_t n, int32_t ld, const double* a, const double* b);

// Element (a, b) of the inverse of the coefficient matrix left by the solve
// step in the storage of c: dense storage, or the sparse inverse within the
// factor's pattern (0 outside it); 0 when a or b is 0. found: false for an
// element not held. The form without c reads the analysis' storage.
double cinv(const likectx_t& c, int32_t a, int32_t b, bool* found = nullptr);
double cinv(int32_t a, int32_t b, bool* found = nullptr);

// Solutions and the inverse of the coefficient matrix from the factor the
// last evaluation of c kept (in place of the factor), the solutions saved in
// c.sol.solsave; the factor's key cleared.
void solve_and_invert(likectx_t& c);

// Position in estimates.parvec before the parameters of random effect k.
int32_t param_start(int32_t k);

// Quadratic forms, trace terms and the covariance update of effect k (rank
// r, nlev levels); irel receives the number of the relationship matrix.
void quadratics(emstate_t& s, int32_t k, int32_t& irel, int32_t r, int32_t nlev);
void mmmtraces(emstate_t& s, int32_t k, int32_t& irel, int32_t r, int32_t nlev);
void covariances(emstate_t& s, int32_t k, int32_t r, int32_t nlev, int32_t& ipos);

// The pass over the recoded data (v and, in random regression, M), the
// residual system M from the trait combinations, and the residual update.
void residuals(emstate_t& s);
void trace_qr(emstate_t& s);
void covarsres(emstate_t& s, int32_t nrparm);

}  // namespace em_detail

}  // namespace tvn
