// Equation numbering and the fill-reducing ordering: the three numberings
// of the equations (equation number, full-rank number, row of the ordered
// system) with the maps between them, and the ordering method with its
// options. 0 stands for an equation that is not in the system; the
// right-hand side is the last row and maps to itself.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct orders_t {
  int32_t order_type = 0;  // 0 automatic, 1 GENMMD, 2 AMD, 3 METIS, -3 METIS over option sets
  int32_t iamdopt = 0;     // AMD variant: 0 plain, 1 dense rows removed then without
                           // aggressive absorption, 2 dense rows removed then plain
  // elements 1..8 in the layout of the old METIS_NodeND: 1 non-zero = use the
  // others, 2 matching type, 3 initial partitioning, 4 refinement, 5 debug
  // level, 6 ordering flags (1 compress), 7 pruning factor, 8 separators
  Array<int32_t, 1> metis_opts = Array<int32_t, 1>(8);
  int32_t met1 = 0;  // state of the METIS option search: matching type,
  int32_t met6 = 0;  // pruning factor
  int32_t met7 = 0;  // and number of separators
  Vec<int32_t> jeq;     // (neqns): full-rank number of equation i, 0 when zeroed out
  Vec<int32_t> ieqnew;  // (neqns): row of the ordered system holding equation i, 0 none
  Vec<int32_t> ieqold;  // (neqns): equation held in row r (r <= nrank), 0 beyond
  Vec<int32_t> invprm;  // (nrank+1): full-rank number -> row of the ordered system
  Vec<int32_t> ivperm;  // (nrank+1): row of the ordered system -> full-rank number
  // the problem the orders belong to (numbering, model layout, sources of
  // the pattern); the saved orders, structure and pattern carry it
  uint64_t fingerprint = 0;
};

extern orders_t orders;

}  // namespace tvn
