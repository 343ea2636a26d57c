// Sizes of the per-thread work areas of the data part of the matrix-free
// product of single-step BLUP by iteration on data.
#pragma once

#include <cstdint>

namespace tvn {

struct parallels_t {
  int32_t n1 = 0;   // upper bound of the first dimension of the subject block (from 0)
  int32_t n2 = 0;   // extent of its second dimension
  int32_t mmm = 0;  // leading dimension of the per-subject incidence tables
};

extern parallels_t parallels;

}  // namespace tvn
