// The mixed model matrix of the analysis in compressed factor storage (the
// one instance of factor_t the driver passes to the numerical core), with
// the right-hand side, the dense covariable block and the work rows of the
// assembly.
#pragma once

#include "common/factor.h"

namespace tvn {

struct sparse_t : factor_t {
  double denseprop = 0.0;  // per cent fill from which trailing columns form the dense block
  int32_t maxdense = 10000;  // largest dense trailing block
};

extern sparse_t sparse;

}  // namespace tvn
