// Mapping of the model onto the data columns. The parameter-file reader
// fills only the trait positions of the "NUM" lines; the model mapping owns
// the rest.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct mudmap_t {
  Vec<int32_t> trno_pos;  // (nq): value of the "NUM" line per trait; 1 by default
};

inline mudmap_t mudmap;

}  // namespace tvn
