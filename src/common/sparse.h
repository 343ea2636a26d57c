// The mixed model matrix of the analysis in compressed factor storage (the
// one instance of factor_t the driver passes to the numerical core), with
// the right-hand side, the dense covariable block and the work rows of the
// assembly.
#pragma once

#include <cstdint>
#include <string>

#include "common/factor.h"
#include "common/tvn_array.h"

namespace tvn {

struct sparse_t : factor_t {
  double denseprop = 0.0;  // per cent fill from which trailing columns form the dense block
  int32_t maxdense = 10000;  // largest dense trailing block
  // ---- likelihood storage
  Vec<double> xrhs;          // (n): right-hand side
  Mat<double> xhx;           // (lim1, lim1): dense block of the covariable equations
  // progress of the column factorisation: a line every gsfct_int columns
  int32_t gsfct_int = 25000;
  std::string gsfct_mess = "Factorise MMM";
};

inline sparse_t sparse;

}  // namespace tvn
