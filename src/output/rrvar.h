// Random-regression output of the estimates: covariance functions of the
// random effects, the residual and the phenotype over the levels of the
// control variable, their approximate sampling covariances from those of
// the covariance components, and the files of variance functions, variance
// ratios and correlations between levels.
//
// Notation: matrix k (0 the residual) of the stack sig; random effect k
// carries n(k,t) coefficients for trait t in rows o(k,t)+1..o(k,t)+n(k,t)
// of its matrix, on the basis set s(k) whose control variable is c(k).
#pragma once

#include <cstdint>
#include <vector>

#include "common/tvn_array.h"
#include "output/estsum.h"

namespace tvn {

// ---- the model of the functions
// Basis set of random effect k (0 when it has none).
int32_t rr_set(int32_t k);
// Control variable of matrix k: the basis set's for a random effect, that
// of the residual classes for k = 0; 0 when there is none.
int32_t rr_control(int32_t k);
// Levels of the control variable of matrix k.
int32_t rr_nlev(int32_t k);
// Coefficients n(k,t) and their offset o(k,t).
int32_t rr_ncoef(int32_t k, int32_t t);
int32_t rr_offset(int32_t k, int32_t t);
// Residual class h(l) of level l of the residual's control variable.
int32_t rr_step(int32_t l);

// F(k; i, j; l1, l2) of random effect k >= 1: covariance between the
// function values of traits i and j at levels l1 and l2. With `flags` only
// coefficients whose basis value is not zero enter.
double rr_covfun(const Array<double, 3>& sig, int32_t k, int32_t i, int32_t j, int32_t l1, int32_t l2,
                 bool flags = false);
// Residual covariance of traits i and j at level l (its class's).
double rr_rescov(int32_t i, int32_t j, int32_t l);

// Approximate sampling covariance of the function value of matrix k1
// between levels l1 and l2 (block of trait t1) and that of matrix k2 between
// l3 and l4 (block t2), from derivs.hess2; residual components found through
// the component numbering idx. A negative matrix number gives 0.
double approx_rrscovar(const component_index& idx, int32_t k1, int32_t k2, int32_t l1, int32_t l2, int32_t l3,
                       int32_t l4, int32_t t1, int32_t t2);

// ---- the tables of one trait
// Rows: level numbers; columns 0..krand+1, krand+1 the phenotype.
struct rrwork_t {
  explicit rrwork_t(const Array<double, 3>& s);
  const Array<double, 3>& sig;
  component_index idx;
  int32_t maxlev = 0;
  Mat<double> rrvar, rrvarse, rrratio, rrratiose, rrcor, rrcorse;
  bool correlated = false;  // an effect without a matrix of its own was met
  // approx_rrscovar for two functions of trait t
  double a(int32_t k1, int32_t k2, int32_t l1, int32_t l2, int32_t l3, int32_t l4, int32_t t) const {
    return approx_rrscovar(idx, k1, k2, l1, l2, l3, l4, t, t);
  }
};

// Variance functions of trait t with their sampling errors, phenotypic
// variances and variance ratios (single control variable); the tables are
// cleared first. Meets effects without a matrix of their own with a message
// and the flag.
void rr_trait_values(rrwork_t& w, int32_t t);
// Correlations of every level with reference level L for trait t, with
// their sampling errors, into rrcor and rrcorse.
void rr_correlations(rrwork_t& w, int32_t L, int32_t t);
// Reference levels of the correlations among N levels: all of them when
// asked for or when there are at most 12, else five spread over the range.
std::vector<int32_t> rr_corr_levels(int32_t N, bool all);

// ---- the files
// "RanRegVariances.dat", "RanRegVarRatios.dat", "RanRegCorrels.dat" and,
// asked for, "RanRegCorrAll.dat"; may switch sampling errors off.
void rrvariances(const Array<double, 3>& sig);
// One block of "RanRegCorrels.dat" (open on rrcorr_unit) from the tables.
void rrcorrels(rrwork_t& w, int32_t L, int32_t t);

// Covariances and correlations between all levels and pairs of traits of
// matrix k (0 residual, k >= 1 random effect, negative the phenotype), on
// rrall_unit. phen collects the matrices' covariances (one control
// variable) and gives the phenotypic ones.
struct rrqq_sum {
  int32_t n = 0;
  std::vector<double> qq;
};
void rrqq(int32_t k, const Array<double, 3>& sig, rrqq_sum& phen);

inline constexpr int rrvar_unit = 21;    // "RanRegVariances.dat"
inline constexpr int rrratio_unit = 22;  // "RanRegVarRatios.dat"
inline constexpr int rrcorr_unit = 23;   // "RanRegCorrels.dat"
inline constexpr int rrall_unit = 24;    // "RanRegCorrAll.dat"

}  // namespace tvn
