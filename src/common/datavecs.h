// Data vectors of the passes over the recoded data.
#pragma once

#include <cstdint>

namespace tvn {

struct datavecs_t {
  int32_t ndprint = 100000;  // progress interval in subjects
};

inline datavecs_t datavecs;

}  // namespace tvn
