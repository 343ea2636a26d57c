// Outlier statistics of the alternative outlier model ("AOM"). Both kinds
// rest on the Cholesky factor L of the coefficient matrix M = LL' of the
// mixed model equations, each quadratic form x'M^-1x taken as ||L^-1x||^2
// by a forward substitution that starts at the first non-zero of x:
//   records:        P_ii = (R^-1)_ii - t_i'M^-1 t_i, t_i the column of
//                   W'R^-1 of record i (projection P = R^-1 - R^-1WM^-1W'R^-1);
//   random effects: G^-1 u-hat and T_ii = (G^-1)_ii - g_i'M^-1 g_i, g_i the
//                   column of G^-1 = A^-1 (x) Sigma^-1 of a level's
//                   coefficient i placed at the effect's equations.
// The random-effect writer reads the effect's relationship inverse once
// (aom_relation), fills G^-1 u-hat for all levels (aom_numerator) and then
// T_ii level by level (calc_tdiag); the residuals writer calls calc_pdiag
// once per subject.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ddvecs.h"
#include "common/densemme.h"
#include "common/factor.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/tvn_array.h"
#include "mme/mme.h"

namespace tvn {

// The factor L in the storage it is held in: compressed (`sparse`, whose
// last row, number n, is the right-hand side and takes no part), or dense of
// order n by dense->how_factor: "dpotrf" lower triangle of zhzfull, "dpptrf"
// packed lower triangle by columns in zdense, "dpftrf" rectangular full
// packed (not transposed, lower) in zdense; any other mode solves nothing.
struct cfactor_t {
  const factor_t* sparse = nullptr;
  const densemme_t* dense = nullptr;
  int32_t n = 0;  // numbers.nsrow
};

// The analysis' factor: densemme with options.dense_mme, else `sparse`.
cfactor_t analysis_cfactor();

// x'M^-1x, x(1..n) zero before position first. full: in packed and
// rectangular full packed storage solve with the whole triangle rather than
// the trailing one from row first (the same result). In compressed storage
// x is overwritten by the partly eliminated vector; dense storage leaves it.
double mul_cholxvec(const cfactor_t& L, bool full, int32_t first, Vec<double>& x);

// P_ii of every record of the current subject into pdiag(1..nobs): its
// records, incidences and R^-1 (dv.zig) in place, weighting applied, the
// scatter rows of the subject block allocated (alloc_qhq). t_i is the
// weighted design row of record i as the equations were built from it
// (covariables, genetic-group columns and random-regression terms included).
void calc_pdiag(const cfactor_t& L, bool full, Vec<double>& pdiag, const residualvars_t& rv,
                const ddvecs_t& dv);
void calc_pdiag(const cfactor_t& L, bool full, Vec<double>& pdiag);

// The inverse of the covariance structure among the levels of random effect
// k, read once: "IDE" the identity; "NRM" and "SEX" the NRM inverse, "GIN"
// the general inverse (with its dense block of genotyped animals), from
// core or from their files; any other structure none (G^-1 u-hat and T_ii
// are then 0). A damaged or truncated file stops the run with a message.
struct aom_relation_t {
  int32_t k = 0;
  std::string code;
  int32_t nlev = 0;
  bool ide = false;
  // the symmetric matrix by rows: level l's partners m with values v at
  // first[l] .. first[l+1]-1 (its own diagonal among them)
  std::vector<int64_t> first;
  std::vector<int32_t> partner;
  std::vector<double> value;
  // or a dense general inverse in core, upper triangle by rows
  const double* packed = nullptr;
};
aom_relation_t aom_relation(int32_t k, const relsources_t& src);
aom_relation_t aom_relation(int32_t k);

// uv(i, l) = (G^-1 u-hat)_i of level l of effect k for all levels, from the
// solutions sol (the factor's numbering, element 0 zero) and Sigma^-1 in
// gv.sigs; uv (krfit(k), levels) allocated by the caller.
void aom_numerator(int32_t k, const aom_relation_t& rel, const Vec<double>& sol,
                   const randomvars_t& gv, Mat<double>& uv);

// T_ii of the q coefficients of level l of effect k into tdiag(1..q); S is
// Sigma^-1 of gv.sigs, the identity in reduced-rank models.
void calc_tdiag(const cfactor_t& L, bool full, int32_t k, int32_t l, int32_t q,
                const aom_relation_t& rel, const randomvars_t& gv, Vec<double>& tdiag);

}  // namespace tvn
