// The average-information (AI) matrix of the REML log likelihood at the
// point of the last evaluation, formed from working variables, and the
// relationship-matrix products of its alternative calculation
// (options.superai).
//
// For every record and parameter k the working variable b_k is dV/dtheta_k
// times P y, evaluated record by record from the residuals and the random
// effects of the current solutions; with B the working variables, W the
// design and M = L L' the coefficient matrix of the mixed model equations,
//   AI(-2 log L) = B'R^-1B - (L^-1 W'R^-1B)' (L^-1 W'R^-1B),
// and derivs.devl2 = -0.5 AI (half-stored).
#pragma once

#include <cstdint>

#include "common/ddvecs.h"
#include "common/densemme.h"
#include "common/factor.h"
#include "common/tvn_array.h"
#include "likelihood/likelihood.h"

namespace tvn {

// zrematrx.zre: for every random effect its relationship matrix times
// Z'R^-1e at the solutions of c (a pass over the recoded data that the
// caller has set up, rewound at the end unless the data are in core).
void get_zre(likectx_t& c);

// Derivative terms of reduced-rank models for parameter p of random effect
// k (order kk, rank kr), T = c.gv.td0(:, :, p) the derivative of its
// component-to-trait matrix. mmm_princ_der1 adds dM = dW'R^-1W + W'R^-1dW
// into the zeroed storage of the coefficient matrix (c.sp compressed, or
// c.dm with options.dense_mme, whose diagonal ypy_princ_der1 doubles) and
// dr = dW'R^-1y into c.sp.xrhs, in one pass over the recoded data;
// ypy_princ_der1 sets c.dr.devcc(p) = s'dMs - 2 s'dr at c.sol.solns. The
// pass reads the incidence tables of the build at the same point. The forms
// without a context work on the analysis' records.
void mmm_princ_der1(likectx_t& c, int32_t p, int32_t k, int32_t kk, int32_t kr);
void mmm_princ_der1(int32_t p, int32_t k, int32_t kk, int32_t kr);
void ypy_princ_der1(likectx_t& c, int32_t p);
void ypy_princ_der1(int32_t p);
// Derivative incidence values: per trait combination into dv.d1_all
// (multivariate), per record of the current subject into dv.d1vec
// (random regression).
void d1vec_combs_muv(int32_t k, int32_t kk, int32_t kr, const Mat<double>& T, ddvecs_t& dv);
void get_d1vec_rreg(int32_t k, int32_t kk, int32_t kr, const Mat<double>& T, ddvecs_t& dv);

namespace average_info_detail {

// The work arrays shared by the steps of average_info.
struct avwork_t {
  explicit avwork_t(likectx_t& point) : c(point) {}
  likectx_t& c;  // the point
  int32_t nparm = 0;
  Mat<double> bsub;    // (mobs, nparm): working variables of the subject's records
  Mat<double> brx;     // (nsrow, nparm): W'R^-1B, then L^-1 W'R^-1B
  Mat<double> bmat;    // (nsrow, ngdstrt+1..ngderivs): derivative matrix times solutions
  Vec<double> work;    // (mfit)
};

// The tiled pass of average_info keeps the working variables of all records
// by tile and sums B'R^-1B and W'R^-1B from them after the pass, where they
// take at most 64 MB; else it adds them through the tiles' ordered
// additions. While one lives, it adds them so whatever their size (the
// results are the same bytes either way).
class working_vars_added {
 public:
  working_vars_added();
  ~working_vars_added();
  working_vars_added(const working_vars_added&) = delete;
  working_vars_added& operator=(const working_vars_added&) = delete;

 private:
  bool was_;
};
// Conflicting options stop the run (unless options.pexil).
void chkopts_avinfo();
// bmat of the multivariate full-rank analysis.
void set_bmat(avwork_t& w);
// Working variables of random effect r (kk = kkfit(r), q = krfit(r)) of the
// current subject added to w.bsub; p0 advances by nnparm(r) (not with
// options.canrreg in the random-regression form). The multivariate form
// takes the subject's records d, incidences dv and working variables bsub.
void b_matrix_muv(const avwork_t& w, Mat<double>& bsub, const ddvecs_t& dv, const datavecs_t& d, int32_t r,
                  int32_t kk, int32_t q, int32_t& p0);
void b_matrix_rreg(avwork_t& w, int32_t r, int32_t kk, int32_t q, int32_t& p0);
// dypy2 (half-stored, order nparm) -= X'X with X = L^-1 brx, L the factor of
// the first n equations: compressed storage f (n = nsrow - 1) or the lower
// triangle of dm.zhzfull (n = nsrow). brx is overwritten by X.
void b_chol_factor(Mat<double>& brx, int32_t nparm, int32_t nsrow, bool dense, const factor_t& f,
                   const densemme_t& dm, Vec<double>& dypy2);

}  // namespace average_info_detail

}  // namespace tvn
