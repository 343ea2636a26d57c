// The parameters being estimated.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct estimates_t {
  // per covariance matrix 0..maxrand: Cholesky diagonals on the log scale (0/1)
  Array<uint8_t, 1> logdiagonals;
  bool reorder = true;
};

inline estimates_t estimates;

}  // namespace tvn
