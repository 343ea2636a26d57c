// Scratch result of the last eigen-decomposition of a covariance matrix:
// eigenvalues in decreasing order, eigenvectors (columns of vv, leading
// dimension = its allocated order), their sum and the count below the
// caller's zero limit. Sized by alloc_eig.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct eigendec_t {
  Array<double, 1> eig;
  Array<double, 2> vv;
  double es = 0;
  int32_t ineg = 0;
};

extern eigendec_t eigendec;

}  // namespace tvn
