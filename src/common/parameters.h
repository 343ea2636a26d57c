// Compiled limits (raised for one run by OVERRIDE) and fixed symbols.
#pragma once

#include <cstdint>

namespace tvn {

struct parameters_t {
  int64_t maxzhzits = 2147483647;
};

inline parameters_t parameters;

}  // namespace tvn
