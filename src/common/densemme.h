// Dense storage of the mixed model equations.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

// Element (i, j) of the symmetric matrix of order nsrow (the right-hand side
// last) is held at zhzfull(max(i,j), min(i,j)), or packed at
// zdense(ijdense(i, j, nsrow)) when dense_pack is set.
struct densemme_t {
  std::string how_factor = "dpotrf";  // "dpotrf" full, "dpptrf" packed, "dpftrf" RFP, "direct"
  bool dense_pack = false;  // packed storage in use
  Mat<double> zhzfull;      // (nsrow, nsrow): lower triangle; the strict upper one free for callers
  Vec<double> zdense;       // (nsrow(nsrow+1)/2): packed storage
  Vec<double> zhzdia;       // (nsrow): diagonal of the data part (PX-EM)
  int32_t nrhs = 1;         // right-hand sides
};

extern densemme_t densemme;

}  // namespace tvn
