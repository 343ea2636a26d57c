// Right-hand side, solutions and their standard errors of the mixed model
// equations.
#pragma once

#include "common/tvn_array.h"

namespace tvn {

struct solutions_t {
  Vec<double> rhs;      // (n)
  Vec<double> solns;    // (0:n)
  Vec<double> solsave;  // (0:n)
  Vec<double> solerrs;  // (n): standard errors
  bool solserrors = false;  // solerrs is in use
};

inline solutions_t solutions;

}  // namespace tvn
