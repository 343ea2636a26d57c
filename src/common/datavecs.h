// Per-record work data of the data passes; the parameter-file reader sets
// the categorical-trait flags.
#pragma once

#include <cstdint>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct datavecs_t {
  int32_t ndprint = 100000;  // progress interval in subjects
  Vec<logical> categor;      // (nq): trait is categorical (threshold model)
  // ---- social groups
  Vec<int32_t> igroup;       // (mobs): social group of each record of a subject
};

inline datavecs_t datavecs;

}  // namespace tvn
