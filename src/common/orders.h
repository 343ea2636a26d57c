// Equation numbering and the fill-reducing ordering.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct orders_t {
  int32_t order_type = 0;  // 0 automatic, 1 GENMMD, 2 AMD, 3 METIS, -3 METIS not compared
  int32_t iamdopt = 0;
  // elements 1..8: a marker, then the options 1..7 of METIS_NodeND
  Array<int32_t, 1> metis_opts = Array<int32_t, 1>(8);
  Vec<int32_t> ieqnew;  // (neqns): number of each equation in the new order, once ordered
  Vec<int32_t> ivperm;  // (nsrow-1): full-rank number of each equation of the new order
  // ---- dense storage of the equations
  Vec<int32_t> jeq;     // (neqns): number within the full-rank submatrix, 0 left out
  Vec<int32_t> ieqold;  // (neqns): inverse of ieqnew
};

extern orders_t orders;

}  // namespace tvn
