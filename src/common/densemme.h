// Dense storage of the mixed model equations.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct densemme_t {
  std::string how_factor = "dpotrf";  // "dpotrf" full, "dpptrf" packed, "dpftrf" RFP, "direct"
  bool dense_pack = false;  // packed storage in use
  Mat<double> zhzfull;      // (n, n): the coefficient matrix, lower triangle used
  Vec<double> zhzdia;       // (n)
  int32_t nrhs = 1;         // right-hand sides
};

inline densemme_t densemme;

}  // namespace tvn
