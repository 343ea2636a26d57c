// User-supplied general inverses and Gaussian-kernel settings.
#pragma once

#include <cstdint>

namespace tvn {

struct geninverse_t {
  int32_t nginprn = 5000000;  // progress interval
  bool ggkernel = false;
};

inline geninverse_t geninverse;

}  // namespace tvn
