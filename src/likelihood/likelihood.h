// Likelihood set-up, factorisation, log likelihood and derivatives.
#pragma once

#include <cstdint>

#include "common/factor.h"
#include "common/tvn_array.h"

namespace tvn {

void checkraw();
void tweak_more();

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
// Order of the trailing block of the n columns of f whose columns are at
// least denseprop per cent full, at most maxdense.
int32_t dense_tail(int32_t n, const factor_t& f, double denseprop, int32_t maxdense);

// Makes the Cholesky factor of the mixed model matrix at the parameters x
// (nparm of them) current in the analysis' storage, sparse or dense: kept
// when x differs from likelihoods.current by no more than numbers.zero,
// else rebuilt (rebuilt set). ider: derivative level (-1: no derivative
// matrices and no look-up among saved evaluations); solve: the solutions
// too; timing: the line of the time of the factorisation. found: the point
// was among the saved evaluations; invalid: a covariance matrix is not
// valid at x (nothing is built); logl, m2logl: log L and -2 log L.
void setget_cfactor(Vec<double>& x, int32_t nparm, int32_t ider, bool& rebuilt, bool solve,
                    bool timing, bool& found, bool& invalid, double& logl, double& m2logl);
// Completes the message of a failed factorisation in the first likelihood
// evaluation (lines 1 and 2 filled by the caller) with the fixed-effect
// level that is the likely dependency at row irow, and stops.
[[noreturn]] void write_warnfix(int32_t irow);
// Subtracts in place from datavecs.yvec the fitted values of the current
// subject's records from solutions.solns: fixed effects and covariables,
// and unless fixed_only the random effects as well.
void calc_residuals(bool fixed_only);

}  // namespace tvn
