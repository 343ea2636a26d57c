// The parameters being estimated.
// Estimation state per covariance matrix; the parameter-file reader sets the
// start values below, the parameterisation fills in the rest.
#pragma once

#include <cstdint>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct estimates_t {
  // per covariance matrix 0..maxrand: Cholesky diagonals on the log scale (0/1)
  Vec<logical> logdiagonals;
  Vec<logical> change2logs;   // (0:mrand)
  Vec<int32_t> isamev;        // (0:mrand): matrix whose values this one shares; -9 none
  bool allsame = false;
  bool reorder = true;
};

inline estimates_t estimates;

}  // namespace tvn
