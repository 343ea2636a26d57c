// The derivative chain of the penalties on correlations: a covariance matrix
// Sigma(theta), its inverse standard deviations S = diag(1/sqrt(Sigma_ii)),
// its correlations R = S Sigma S and the partial autocorrelations of R, each
// with first and second derivatives with respect to a range of parameters.
//
// First derivatives with respect to theta_p go to slice p of the
// (mfit, mfit, nparm) arrays of `penpac_t`, second derivatives with respect
// to theta_p, theta_r (p <= r) to slice ihmssf(p, r, nparm) of the
// (mfit, mfit, nparm(nparm+1)/2) arrays; only the leading block of the order
// of the matrix in hand is written. The derivatives of Sigma itself come
// from a `sigderivs_t`: in an analysis the derivative matrices that the
// covariance inverses left for the point (penalties.ddsig and, in the
// Cholesky form, the factor derivatives behind `get_d2sigma`).
#pragma once

#include <cstdint>
#include <functional>

#include "common/penalties.h"
#include "common/randomvars.h"
#include "penalty/penalty.h"

namespace tvn {

// Derivatives of the covariance matrix in hand (order n, leading dimension n).
struct sigderivs_t {
  // d Sigma / d theta_p into d
  std::function<void(int32_t p, double* d)> d1;
  // d2 Sigma / d theta_p d theta_r into d; zero: every element is 0
  std::function<void(int32_t p, int32_t r, bool& zero, double* d)> d2;
};
// Those of matrix k (0 the residual, 1..krand a random effect) of order n at
// the point of the derivative matrices; k = -1: the phenotypic matrix (order
// mfit), each parameter acting through its own matrix and that matrix's
// place in the phenotypic matrix.
sigderivs_t sigma_derivs(int32_t k, int32_t n, const penalties_t& pn, const randomvars_t& re);

// Y = S X S for matrices of order n held with leading dimension ld; S and X
// are not changed, nothing beyond row or column n of Y is touched.
void mult_ss(int32_t n, int32_t ld, const double* s, const double* x, double* y);

// Inverse standard deviations of Sigma (order n, leading dimension n) into
// slice k of pn.penss (the slice cleared first), and their derivatives for
// the parameters p1..p2 into pp.d1ss, pp.d2ss (both cleared first). Every
// variance is checked on its own before its root is taken: one below the
// operational zero stops the run with the "COV2COR" message.
void stdevs(penalties_t& pn, penpac_t& pp, const sigderivs_t& dv, int32_t k, int32_t n, int32_t p1,
            int32_t p2, const double* sig);
// Correlations of Sigma (order n, leading dimension ld) into slice m of
// pn.pencorr, their derivatives for the parameters k1..k2 into pp.d1corr and
// pp.d2corr (nothing else of them is written). Needs the stdevs call of the
// same matrix and range just before.
void correls(penalties_t& pn, penpac_t& pp, const sigderivs_t& dv, int32_t m, int32_t n, int32_t ld,
             int32_t k1, int32_t k2, const double* sig);
// Partial autocorrelations of the correlation matrix r (order q, leading
// dimension q) into result (the same layout); with iopt >= 1 also their
// derivatives for the parameters k1..k2 from pp.d1corr and pp.d2corr: the
// pair (i, j), i < j, at (j, i) of pp.d1pac and pp.d2pac. Nothing else of
// those arrays is written.
void pacs(penpac_t& pp, int32_t q, int32_t k1, int32_t k2, int32_t iopt, const double* r, double* result);
// d2 f / d theta_k d theta_l of f = c - a'Pb over the block lo..hi of
// matrices of order n (column-major, leading dimension n) and vectors of
// length n: ckl the second derivative of c; ak, bk, al, bl, akl, bkl the
// derivatives of a and b; P the inverse of the block of R; Dk, Dl, Dkl the
// derivatives of R. An empty block gives ckl.
double dddpac(int32_t lo, int32_t hi, int32_t n, double ckl, const double* a, const double* b, const double* ak,
              const double* bk, const double* al, const double* bl, const double* akl, const double* bkl,
              const double* p, const double* dk, const double* dl, const double* dkl);
// out = 0 (n x n), then its block lo..hi = (F G) H of the blocks lo..hi.
void ssmult(int32_t lo, int32_t hi, int32_t n, const double* f, const double* g, const double* h, double* out);

// The chain of penalised matrix k at x: its covariance matrix into pn.pensig,
// S, R and the values of the penalty (correlations for "KORREL", partial
// autocorrelations for "PACPAC") into pn.penss, pn.pencorr and pp.ppac; with
// iopt >= 1 also their derivatives for the parameters of the matrix, from
// the derivative matrices of x. Nothing for a matrix that is not penalised.
// invalid: the matrix of x is not valid.
void pac_calculs(penalties_t& pn, penpac_t& pp, const randomvars_t& re, int32_t k, int32_t iopt, double* x,
                 const pensource_t& src, bool& invalid);

namespace pen {

// Trait of row i of covariance matrix k in the phenotypic matrix.
int32_t phen_row(int32_t k, int32_t i);
// phen += f * A for covariance matrix k (A of order q_k, leading dimension
// lda; phen mfit x mfit): each element at the traits of its rows. Stops for
// a matrix that joins two effects (no phenotypic matrix of the traits).
void add_phen(int32_t k, const double* a, int32_t lda, double* phen);

// Every variance of Sigma (order n, leading dimension ld) at least the
// operational zero, or the stop with the "COV2COR" message.
void check_variances(const double* sig, int32_t n, int32_t ld);
// The correlation matrix r (order n, leading dimension n) of Sigma, after
// the check of its variances: Sigma_ji / sqrt(Sigma_ii Sigma_jj), 1 on the
// diagonal.
void cov2cor(const double* sig, int32_t n, int32_t ld, double* r);

// Derivatives of the inverse root s = v^-1/2 of a variance v: for dv, and
// for dv_p, dv_r and d2v.
inline double dsinv(double s, double dv) { return -0.5 * dv * s * s * s; }
inline double d2sinv(double s, double dvp, double dvr, double d2v) {
  const double s3 = s * s * s;
  return 0.75 * dvp * dvr * s3 * s * s - 0.5 * d2v * s3;
}
// dR of R = S Sigma S with S diagonal (diagonals s, ds): out = dS Sigma S +
// S dSigma S + S Sigma dS; matrices of order n, leading dimension n.
void dcorr(int32_t n, const double* s, const double* sig, const double* ds, const double* dsig, double* out);
// d2R for the pair p, r: the nine terms of the product rule; dsp, dsr, d2s
// the diagonals of dS_p, dS_r, d2S_pr; d2sig may be null (zero).
void d2corr(int32_t n, const double* s, const double* sig, const double* dsp, const double* dsr, const double* d2s,
            const double* dsigp, const double* dsigr, const double* d2sig, double* out);

}  // namespace pen

}  // namespace tvn
