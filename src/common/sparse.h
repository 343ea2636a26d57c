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
  // adjacency build: column 1 flags the equations with a right-hand-side
  // entry, column k >= 2 collects the row of the k-th dense equation
  Mat<int32_t> llxrhs;
};

inline sparse_t sparse;

}  // namespace tvn
