// The per-record kernels of the mixed model equations, run inside every data
// pass: per subject the inverse residual matrix among its records and its
// derivatives, the incidence values, the record weights and the weighted
// design rows summed into the subject block W'R^-1W. Part of the interface of
// mme (mme/mme.h).
//
// Where R is diagonal among the records of every subject (one trait, or
// several with a diagonal residual matrix or "RPTCOV ZEROALL"; no random
// regression, no covariances among repeated records), R^-1 and its
// derivatives are held by their diagonals (ddvecs.rdiag, zdia, rddia), so
// that no array grows with the square of a subject's records. Where R is
// block diagonal among them, one block per set of aligned records (several
// traits that covary, "RPTCOV ALIGNED": ddvecs.rblock), they are held by
// their blocks, column by column (ddvecs.zblk, rdblk). Every record
// has a design row of its own, also when one data line holds all traits of
// a subject.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/densemme.h"
#include "common/factor.h"
#include "common/fixparameters.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/linked_list.h"
#include "common/logical.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/px_lnklst.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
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
void get_dvec_muv(int32_t k, int32_t c, ddvecs_t& dv, const randomvars_t& gv, datavecs_t& d);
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
// R^-1 held by its blocks (dv.rblock): the pattern of the subject of
// combination c, every element of its blocks 1.
void block_pattern(int32_t c, int32_t nobs, ddvecs_t& dv);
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
// The derivative of the inverse residual matrix that get_rinv_muv left in dv
// for the current subject, weighted as scale_obs weighs R^-1 where the
// weights scale the residual covariances by factors that do not depend on
// them ("RESI", "MACE"): without it the derivative would be that of the
// unweighted residuals.
void weigh_rinv_derivative(ddvecs_t& dv);
// The factor of record k's diagonal element of R^-1 under those schemes (1
// under the others).
double rinv_weight(int32_t k);

// ------------------------------------------- design rows and subject block
// Column of datavecs.ieqnr, xcov and icov that holds the design row of record
// k of the current subject: its own. The recoding writes one row per
// observation, also when one data line holds every trait of a subject (all
// traits sharing one model), so no record borrows the row of another.
inline int32_t design_record(int32_t k) { return k; }
// The explicit genetic-group columns of the design row of the current
// subject's records of trait t: fn(c, p) for every one, c its column of
// ddvecs, p the position of its equation in the subject's list (the groups'
// equations follow the subject's own, krfit of the group effect per group;
// in principal-component models one per loading column). Nothing without
// explicit groups.
template <class F>
void group_columns(int32_t t, const ddvecs_t& dv, const datavecs_t& d, F&& fn) {
  const auto& gg = geneticgroups;
  if (!gg.gengroups || gg.ggphantoms) return;
  const int32_t c0 = dv.kkst(numbers.nrand(t) + 1, t);
  if (options.principal) {
    for (int32_t g = 1; g <= d.ngg2; ++g) fn(c0 + g, d.nr + g);
    return;
  }
  const int32_t g0 = gg.krndggrp, L = model.kranno(g0, t);
  if (L <= 0) return;
  const int32_t step = model.krfit(g0), q = model.iqrun(t, L);
  for (int32_t g = 1; g <= d.ngg1; ++g) fn(c0 + g, d.nr + (g - 1) * step + q);
}
template <class F>
void group_columns(int32_t t, const ddvecs_t& dv, F&& fn) {
  group_columns(t, dv, datavecs, fn);
}
// Subject block, row and flags for subjects of up to n equations (plus the
// genetic-group equations); clears the pattern-only mode.
void alloc_qhq(int32_t n, sparse_t& sp);
void alloc_qhq(int32_t n);
// Weighted design row of record k (trait t) into row(0..lim1+maxnrgg).
void get_row(int32_t k, int32_t t, Vec<double>& row, Vec<logical>& flags,
             const residualvars_t& rv, const ddvecs_t& dv, const datavecs_t& d);
void get_row(int32_t k, int32_t t, Vec<double>& row, Vec<logical>& flags,
             const residualvars_t& rv, const ddvecs_t& dv);
void get_row(int32_t k, int32_t t, Vec<double>& row, Vec<logical>& flags);
// Additions to shared sums (the equations, y'Py terms, the AI matrix)
// recorded in the order a pass over the subjects makes them, and applied
// later in that order: a tile of subjects worked on any thread then adds
// every value exactly as the serial pass would. Sorted as they come into nb
// groups by the cache line of their target (in their order within each
// group), the groups of a run of tiles can be applied by as many threads at
// once: each value still takes its additions in the order of the serial pass.
class ordered_adds {
 public:
  void add(double& at, double v) { lists_[nb_ > 1 ? group_of(&at, nb_) : 0].push_back({&at, v}); }
  // All additions, each target's in their order.
  void apply() const {
    for (const auto& l : lists_) apply_list(l);
  }
  void clear() {
    for (auto& l : lists_) l.clear();
  }
  // The number of additions recorded.
  size_t size() const {
    size_t n = 0;
    for (const auto& l : lists_) n += l.size();
    return n;
  }
  // The bytes the lists hold room for.
  size_t capacity_bytes() const {
    size_t n = 0;
    for (const auto& l : lists_) n += l.capacity();
    return n * sizeof(std::pair<double*, double>);
  }
  // The group of a target among nb (a power of two).
  static size_t group_of(const double* at, size_t nb) { return (reinterpret_cast<uintptr_t>(at) >> 6) & (nb - 1); }
  // The additions from here on sorted into nb groups (none recorded yet).
  void set_groups(size_t nb) {
    nb_ = std::max<size_t>(nb, 1);
    lists_.resize(nb_);
  }
  // Applies group g.
  void apply(size_t g) const { apply_list(lists_[g]); }

 private:
  // In their order, the targets a few additions ahead fetched meanwhile.
  static void apply_list(const std::vector<std::pair<double*, double>>& l) {
    constexpr size_t ahead = 16;
    const size_t n = l.size();
    for (size_t k = 0; k < n; ++k) {
      if (k + ahead < n) __builtin_prefetch(l[k + ahead].first, 1);
      *l[k].first += l[k].second;
    }
  }
  size_t nb_ = 1;
  std::vector<std::vector<std::pair<double*, double>>> lists_ = std::vector<std::vector<std::pair<double*, double>>>(1);
};
// Adds record k's incidences times the row into blk.qhq (or marks
// blk.llqhq), the covariable terms into sp.xrhs and sp.xhx and y'R^-1y into
// sp.dia(nsrow), at once or recorded in adds.
void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags, sparse_t& blk,
             const ddvecs_t& dv, const datavecs_t& d, sparse_t& sp, ordered_adds* adds);
// The same with the covariable terms into xhx alone: no y'R^-1y and no
// right-hand sides.
void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags, sparse_t& blk,
             const ddvecs_t& dv, const datavecs_t& d, Mat<double>& xhx, ordered_adds* adds);
// The same with blk the storage itself, added at once.
void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags,
             sparse_t& sp, const ddvecs_t& dv);
void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags);

// ------------------------------------------------ equation numbers
// New equation number of covariable position i (1..lim1): old equation
// mmequations.cv_minus + i through orders.ieqnew; 0 outside the full-rank
// set. Every routine that maps the covariable block uses it.
int32_t cov_eqnew(int32_t i);

}  // namespace tvn
