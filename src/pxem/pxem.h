// PX-EM: the M-step of every parameter-expanded EM iterate and of the EM
// iterates of principal-component models.
//
// For the EM and PX-EM searches of estimation. An iterate first evaluates
// the log likelihood (likelihood), which leaves the solutions, the inverse
// of the coefficient matrix and the copies of the data part in the storage;
// the M-step here then forms the new random-effect parameters from them,
// visiting only the stored elements of the data part, and writes them into
// estimates.parvec. In the order of a run:
//   once     pxem_setup (after the likelihood's arrays), set_f4px,
//            collect_fxnos, set_ijndx;
//   iterate  sparse storage, before the factor is inverted: the
//            regressions formed with pxinput_t::probe to find the elements
//            of the inverse they read outside the pattern, and those from
//            inverse_elements; then one random-effect matrix: pxem_lhs,
//            pxem_rhs, pxem_solve; several: pxem_rhs per effect,
//            pxem_lhs_all, pxem_solve_all; then px_backtransform of the
//            solutions of each full-rank effect that took part.
//
// Principal-component models regress on a second, full-rank system (every
// random effect kkfit equations per level): pxem_setup numbers it, recodes
// the data with it ("recoded4.bin" on unit 55, or in memory) and finds the
// structure of its data part in the linked-list store px_lnklst (dense
// storage: densemme.zhzfull); every iterate fills its values with
// px_mmm_data(true, true).
//
// Status: a value outside the structure of the full-rank data part stops
// the run; the inputs are what the pxinput_t passed in points at.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/densemme.h"
#include "common/factor.h"
#include "common/likelihoods.h"
#include "common/px_lnklst.h"
#include "common/pxempc.h"
#include "common/tvn_array.h"

namespace tvn {

// Elements of the inverse of the coefficient matrix that lie outside the
// factor's pattern, where the sparse inverse holds none: the pairs (g, h),
// g < h, ascending, with their values.
struct pxoutside_t {
  std::vector<uint64_t> keys;  // g << 32 | h
  std::vector<double> values;
  // The value of (g, h) in either order; found false when it is not held.
  double find(int32_t g, int32_t h, bool& found) const;
};

// What one M-step reads. The data part (the records' coefficients and
// right-hand side, no relationship part) and the inverse of the coefficient
// matrix within its storage:
// - sparse storage: sp holds the structure of the factor, the inverse in
//   dia/xspars within that pattern and the data part in fdia/foff (its
//   right-hand side in row nsrow);
// - dense storage: dm holds the inverse in its lower triangle and the data
//   part in zhzdia and the strict upper triangle of zhzfull; the right-hand
//   side of the data part is sp->fdia;
// - principal components: the data part is the full-rank store (full, or the
//   strict upper triangle of dm->zhzfull when full->dense_mme2 is set).
// solns (0:nsrow) are the solutions of the factorised equations.
struct pxinput_t {
  bool dense = false;
  bool principal = false;
  const factor_t* sp = nullptr;
  const densemme_t* dm = nullptr;
  const px_lnklst_t* full = nullptr;
  const Vec<double>* solns = nullptr;
  int32_t nsrow = 0;  // order of the factorised system, the right-hand side last
  int32_t ndata = 0;  // order of the data part: nsrow, or pxempc.nsrow2 for principal components
  // sparse storage: the elements of the inverse the regressions read where
  // the pattern lacks them (a random level's equations of a trait its
  // records lack, with the equations its records have); with probe, the
  // pairs that neither holds are collected there instead (the regressions
  // then run only to find them)
  const pxoutside_t* outside = nullptr;
  std::vector<std::pair<int32_t, int32_t>>* probe = nullptr;
};

// The elements of the pairs (any order, repeats allowed) of the inverse of
// the matrix whose Cholesky factor f holds in its equations 1..n (rows
// beyond n, the border, apart), by solves with the factor: one column of the
// inverse for each equation of a cover of the pairs, the equation in most
// pairs not yet covered first (ties: the lower). Done before the factor is
// inverted in place; the same at any thread count.
pxoutside_t inverse_elements(const factor_t& f, int32_t n, std::vector<std::pair<int32_t, int32_t>> pairs);

// The storage of the analysis: sparse, densemme, px_lnklst, solutions.
pxinput_t pxem_input();

// ---- set-up and bookkeeping
// Once per run, after the likelihood arrays: the storage mode and order the
// M-step reads; for principal-component models the full-rank numbering,
// "recoded4.bin" (or its copy in memory) and the store of the full-rank
// data part (its structure in the row lists, or the dense matrix).
void pxem_setup();

// ---- the full-rank system of principal-component models
// The arrays of the full-rank numbering ("alloc start2" on failure).
void alloc_start2();
// Numbers the full-rank equations (pxempc fx_start2, cv_start2, rn_start2,
// ieqzero2, nzero2, neq_mean2; the caller allocates them); n the count.
// Covariables first in either block order; "PEQ" effects no equations.
void equation_nos_full(int32_t& n);
// The data part of the full-rank equations from the full-rank recoded data:
// ladd false: the structure pass of the set-up, which inserts into the row
// lists every element the records can reach (whatever the values) and adds
// nothing; ladd true: the values pass of every iterate, which zeroes the
// store and adds W'R^-1W and W'R^-1y at estimates.parvec (a value whose
// element is not in the structure stops the run). lcomp: the row lists are
// compressed. The dense store needs no structure.
void px_mmm_data(bool ladd, bool lcomp);
void px_data_muv(bool ladd, bool lcomp);
void px_data_rreg(bool ladd, bool lcomp);
// Residual inverses at estimates.parvec and the full-rank design rows of
// every trait combination (pxempc.dd_all2 and its marks).
void dvec_combs_muv2();
// Adds the current subject's block sparse.qhq to the full-rank store.
void qhq2lnk(bool ladd, bool lcomp);
// The positions of the full-rank store come from lnkloc, its compaction
// from sort_lnklst (the linked-list equations of mme/mme.h).
// Bound of the row lists: ten times the factor's size, or maxzhz when that
// is not positive or not smaller than maxzhz.
int64_t px_list_capacity(int64_t maxlnz, int64_t maxzhz);
// Frees the in-core full-rank codes (the EM iterates of the last cycle).
void release_fullrank_incore();
// Dense storage: densemme.zhzfull of order m (and zhzdia), kept when it has
// that order; a new matrix forces the next evaluation to build anew.
void check_zhzfull(int32_t n, int32_t m, densemme_t& dm, likelihoods_t& lk);
void check_zhzfull(int32_t n, int32_t m);
// The copies of the data part that the build keeps in PX-EM runs without
// principal components: fdia (nsrow) and, in sparse storage, foff (maxlnz).
// New copies are empty, so the next evaluation builds the matrix anew.
void set_f4px(factor_t& sp, likelihoods_t& lk);
void set_f4px();
// The fixed-effect, mean and covariable equations in the current order
// (pxempc.ieqfx, and ieqfx2 in the full-rank numbering); clears redo_fxnos.
void collect_fxnos(pxempc_t& px);
void collect_fxnos();
// Whether any stored non-zero of the data part links two different levels
// of each random effect (pxempc.noacross false); "--force_noacross" sets
// every flag. Taken once per run (noacross_set), from a data part that is
// filled: the M-step calls it on its first iterate.
void set_noacross2(const pxinput_t& in, pxempc_t& px);
// Element (i, j) of the full-rank data part.
double get_zhzelm(int32_t i, int32_t j, const px_lnklst_t& full, const densemme_t& dm);
double get_zhzelm(int32_t i, int32_t j);


// ---- the PX coefficients
// Random effect k takes part in the M-step: not the effect modelled within
// the residual, not a matrix wholly fixed or wholly tied to another.
bool pxem_takes_part(int32_t k);
// Numbers the elements of each matrix that the regression estimates in
// px.ijndx (full rank: all k x k by rows; principal components: the lower
// trapezoid by columns, the diagonal only for a diagonal matrix), running
// on across the effects when joint. Returns the number of coefficients.
int32_t set_ijndx(bool joint, pxempc_t& px);

// ---- M-step of one random effect (irn, rank r, order k, nlev levels)
// Left-hand side: every stored non-zero of the data part that links two
// equations of the effect, levels linked by the records included.
void pxem_lhs(int32_t irn, int32_t r, int32_t k, int32_t nlev, const pxinput_t& in, pxempc_t& px);
// Right-hand side entries of the effect's coefficients: the data corrected
// for the fixed effects.
void pxem_rhs(int32_t irn, int32_t r, int32_t k, int32_t nlev, const pxinput_t& in, pxempc_t& px);
// Solves the regression, checks the expansion against the identity, forms
// the new covariance matrix and writes its parameters from iparm + 1 on
// (iparm advanced). Full rank: px.hh holds var(u*) on entry; principal
// components: px.alpha holds var(u*) of the components. emonly: a plain EM
// step. A parameter held fixed keeps its value.
void pxem_solve(int32_t irn, int32_t& iparm, int32_t r, int32_t k, bool emonly, pxempc_t& px);
// Adds the squared distance of the leading n x n block of alpha from the
// identity to dev; a root mean squared deviation above 1.5 resets the block
// to the identity for this iterate.
void check_alpha(int32_t n, double& dev, Mat<double>& alpha);

// ---- joint M-step of all random effects
void pxem_lhs_all(const pxinput_t& in, pxempc_t& px);
// S1, S2 (mf(mf+1)/2, nre): per effect the quadratic and the trace terms of
// var(u*), half-stored by rows. Effects that take no part keep their
// parameters (iparm still moves past them) and enter the regression of the
// others with their current coefficients. near is set when the mean squared
// deviation of the expansions from the identity falls below 1e-4. With
// solns, the solutions of each full-rank effect are back-transformed with
// its own expansion (px.alpha keeps only the last one).
void pxem_solve_all(int32_t n, int32_t mf, int32_t nre, int32_t& iparm, const Mat<double>& S1,
                    const Mat<double>& S2, bool& near, bool emonly, pxempc_t& px,
                    Vec<double>* solns = nullptr);

// The solutions of full-rank effect irn back to the scale of the new matrix:
// the coefficients of every level times alpha (natural trait order).
void px_backtransform(int32_t irn, const Mat<double>& alpha, Vec<double>& solns);

}  // namespace tvn
