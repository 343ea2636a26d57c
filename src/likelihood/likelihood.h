// Likelihood set-up, factorisation, log likelihood and derivatives.
#pragma once

#include <cstdint>

#include "common/factor.h"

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

// Makes the factor of the augmented mixed model matrix current for x: the
// covariance inverses, the look-up in the cache (iopt 0, unpenalised runs:
// found, with logl and m2logl), reuse of the factor held when no parameter
// moved by more than numbers.zero (newpoint false), else build and
// factorise. invalid: a covariance matrix is not valid, or
// (options.mmmposdef) the matrix is not positive definite. timing: time the
// call and print the rebuild time.
void setget_cfactor(double* x, int32_t nparm, int32_t iopt, bool& newpoint, bool solve, bool timing,
                    bool& found, bool& invalid, double& logl, double& m2logl);
// The stop after the first factorisation of a run met a pivot that is not
// positive at row irow: message lines 1 and 2 filled by the caller, then the
// equation, the fixed effect, trait and level it belongs to.
[[noreturn]] void write_warnfix(int32_t irow);
// The observations of the subject in the record buffers become residuals:
// all fitted effects subtracted, or with fixed_only the fixed effects and
// covariables only.
void calc_residuals(bool fixed_only);

}  // namespace tvn
