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

}  // namespace tvn
