// Per-record kernels of the mixed model equations: the incidence values of a
// subject's records, the inverse residual covariance matrix among them and
// its derivatives, the record weights, the weighted design rows and the
// subject block W'R^-1W.
//
// Every kernel takes the covariance inverses it reads (residualvars_t,
// randomvars_t), the per-subject work matrices (ddvecs_t) and the block and
// row work space (sparse_t) as arguments, so that two parameter points can be
// worked side by side; the subject's records are those loaded into datavecs.
// The thin forms without these arguments pass the analysis' records.
#pragma once

#include <cstdint>

#include "common/ddvecs.h"
#include "common/logical.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/sparse.h"
#include "common/tvn_array.h"

namespace tvn {

// ------------------------------------------ incidence values, multivariate
// Incidence values of every trait combination for the pass that follows
// (pc: reduced-rank models, loadings from gv.sigs). With record times
// carried, rv.detres is cleared for the subjects' log determinants.
void dvec_combs_muv(bool pc, ddvecs_t& dv, const randomvars_t& gv, residualvars_t& rv);
void dvec_combs_muv(bool pc);
// The same tables for the passes of the iterative and single-step solvers.
void lldvec_combs_muv(bool pc, ddvecs_t& dv, const randomvars_t& gv);
void lldvec_combs_muv(bool pc);
// Incidence values of the current subject (combination c); k > 0: also the
// derivatives with respect to parameter k (reduced-rank derivative pass).
void get_dvec_muv(int32_t k, int32_t c, ddvecs_t& dv, const randomvars_t& gv);
void get_dvec_muv(int32_t k, int32_t c);

// ------------------------------------------------ residual inverses, multivariate
// dv.zig = R^-1 of the current subject (k = 0) or dR^-1/dtheta_k (k >= 1).
// status: 0 done; -1 R does not depend on parameter k (dv.zig all zero on
// the stored path, R^-1 on the computed ones); 2 R of a subject computed
// here is not positive definite at these parameters: the point is invalid.
void get_rinv_muv(int32_t k, int32_t c, int32_t nobs, int32_t& status, residualvars_t& rv,
                  ddvecs_t& dv);
void get_rinv_muv(int32_t k, int32_t c, int32_t nobs, int32_t& status);
// dv.zig (R^-1 on entry) becomes dR^-1/dtheta_k; dv.rdnow = R^-1 dR/dtheta_k.
// counts: records per trait of combination c; status -1 when R does not
// depend on parameter k (dv.zig unchanged).
void get_rdr1(int32_t nobs, int32_t k, int32_t c, int32_t order, const int32_t* counts,
              int32_t& status, residualvars_t& rv, ddvecs_t& dv);

// ------------------------------------------------ random-regression residuals
// R of the current subject from the residual steps: its inverse in dv.zig
// and log |R| added to rv.detres(1) (build); with k > 0 the derivative
// pattern D = dR/dtheta_k and: pattern -> dv.rdrr = D; dinv -> dv.zig =
// -R^-1 D R^-1; otherwise dv.rdrr = R^-1 D with its trace added to
// rv.trres1(k, 1). nodep: R does not depend on parameter k.
void get_rinv_rreg(int32_t isubj, int32_t k, bool dinv, bool build, bool pattern, bool& nodep,
                   residualvars_t& rv, ddvecs_t& dv);
void get_rinv_rreg(int32_t isubj, int32_t k, bool dinv, bool build, bool pattern, bool& nodep);

// ------------------------------------------- random-regression incidences
// Incidence values of the current subject's records: basis functions at the
// record's level, principal components (pc) or one block per group mate.
void get_dvec_rreg(bool pc, ddvecs_t& dv, const randomvars_t& gv);
void get_dvec_rreg(bool pc);
// Dilution factor of the social effects of trait t in a group of ng > 1.
double dilution_factor(int32_t ng, int32_t t);
// Weighted design row of record h (trait t) into row(0..numbers.ndimrow).
void get_row_rreg(int32_t h, int32_t t, Vec<double>& row, Vec<logical>& flags,
                  const residualvars_t& rv, const ddvecs_t& dv);
void get_row_rreg(int32_t h, int32_t t, Vec<double>& row, Vec<logical>& flags);

// ------------------------------------------------ record weights
// Applies the weights of the current subject's records (weightedanal.weigh_type)
// to its data, incidences and inverse residual matrix; n > 0: the "design"
// weights also scale dv.d1vec. isubj names the subject in messages (0: none).
void scale_obs(int32_t n, int32_t isubj, ddvecs_t& dv);
void scale_obs(int32_t n, int32_t isubj = 0);

// ------------------------------------------- design rows and subject block
// Subject block, row and flags for subjects of up to n equations (plus the
// genetic-group equations); clears the pattern-only mode.
void alloc_qhq(int32_t n, sparse_t& sp);
void alloc_qhq(int32_t n);
// Weighted design row of record k (trait t) into row(0..lim1+maxnrgg).
void get_row(int32_t k, int32_t t, Vec<double>& row, Vec<logical>& flags,
             const residualvars_t& rv, const ddvecs_t& dv);
void get_row(int32_t k, int32_t t, Vec<double>& row, Vec<logical>& flags);
// Adds record k's incidences times the row into sp.qhq (or marks sp.llqhq),
// the covariable terms into sp.xrhs and sp.xhx and y'R^-1y into sp.dia(nsrow).
void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags,
             sparse_t& sp, const ddvecs_t& dv);
void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags);

}  // namespace tvn
