// Levels of the effects found by the first pass through the data.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct levels_t {
  Vec<int32_t> rn_nlev;  // (krand) levels of each random effect
  // --- general inverses (added with the general-inverse readers)
  Mat<int32_t> rn_codes;   // (rn_maxlev, krand) codes of the levels, ascending
  int32_t rn_maxlev = 0;   // rows of rn_codes: most levels a random effect may have
  // --- end general inverses
};

inline levels_t levels;

}  // namespace tvn
