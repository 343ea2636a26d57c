// Solutions of the mixed model equations.
#pragma once

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct solutions_t {
  Vec<double> solns;        // (0:n): element 0 is 0, the solution of an equation left out
  Vec<double> solsave;      // (0:n): saved copy of solns, element 0 is 0
  Vec<double> solerrs;      // (n): diagonal of the inverse of the coefficient matrix
  bool solserrors = false;  // the diagonal of the inverse is wanted for standard errors
  Vec<logical> setzero;     // (neqns): original equation constrained to zero; may be unallocated
};

extern solutions_t solutions;

}  // namespace tvn
