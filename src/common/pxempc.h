// PX-EM state: the full-rank numbering and design of principal-component
// models, the PX regression of the M-step, the list of fixed-effect
// equations and the level-pairing flags.
//
// The numbering, the design arrays and the lists live to the end of the run;
// the regression arrays (pxlhs, pxrhs, alpha, hh) are allocated at the start
// of an EM stage and freed at its end.
#pragma once

#include <cstdint>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct pxempc_t {
  // ---- full-rank equation numbering (principal-component models); a start
  // is the number of equations before the block
  Mat<int32_t> fx_start2;  // (mfix, nq): level l of fixed effect k of trait t is fx_start2(k,t) + l
  Mat<int32_t> cv_start2;  // (mcov, nq): covariables, as mudmap.cv_start
  Vec<int32_t> rn_start2;  // (krand): coefficient m of level l is rn_start2 + kkfit (l-1) + m
  Vec<int32_t> ieqzero2;   // (mmfix): constrained fixed-effect equations, full-rank numbers
  int32_t nzero2 = 0;      // entries used in ieqzero2
  Vec<int32_t> neq_mean2;  // (nq): equation of the mean of each trait that fits one
  int32_t nsrow2 = 0;      // order of the full-rank system; numbers.nsrow in every other run
  // ---- full-rank design of one record
  Vec<int32_t> neff2;  // (nq): entries of a design row of each trait
  int32_t meff2 = 0;   // largest neff2: columns of the design arrays
  int32_t maxnr2 = 0;  // most full-rank equations of one subject
  Mat<int32_t> kkst2;  // (mrand, nq): position before random effect k in the design row
  Mat<double> dd2;     // (meff2, mobs): design values of each record
  Mat<logical> lldd2;  // dd2 not 0
  Mat<logical> l1dd2;  // dd2 exactly 1
  Array<double, 3> dd_all2;      // (meff2, mobs, ncombi): design rows per trait combination
  Array<logical, 3> lldd_all2;   // and their flags
  Array<logical, 3> l1dd_all2;
  // ---- PX regression of the M-step
  Array<int32_t, 3> ijndx;  // (mfit, mfit, 0:krand): PX coefficient of element (t,c) of matrix k, 0 none
  Mat<double> pxlhs;        // (n, n): left-hand side, n the number of PX coefficients
  Vec<double> pxrhs;        // (n): right-hand side
  Mat<double> alpha;        // (mfit, mfit): expansion matrix (full rank) or var(u*) (principal components)
  Mat<double> hh;           // (mfit, mfit): var(u*) of the expanded effect; the new matrix on exit
  // ---- fixed effects, means and covariables in the current order and, for
  // principal-component models, in the full-rank numbering
  Vec<int32_t> ieqfx;   // (nnfx)
  Vec<int32_t> ieqfx2;  // (nnfx)
  int32_t nnfx = 0;
  bool redo_fxnos = false;  // the equations were re-ordered since ieqfx was built
  // ---- no data-part element links two different levels of random effect k
  Vec<logical> noacross;     // (krand)
  bool noacross_set = false; // the flags of this run are taken
};

extern pxempc_t pxempc;

}  // namespace tvn
