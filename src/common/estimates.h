// The parameters being estimated.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct estimates_t {
  Array<uint8_t, 1> logdiagonals;  // per covariance matrix 0..maxrand: log-scale Cholesky diagonals (0/1)
  bool reorder = true;
};

inline estimates_t estimates;

}  // namespace tvn
