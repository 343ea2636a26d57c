// Levels of the effects found by the first pass through the data.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct levels_t {
  Vec<int32_t> rn_nlev;  // (krand) levels of each random effect
};

inline levels_t levels;

}  // namespace tvn
