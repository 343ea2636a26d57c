// User-supplied general inverses and Gaussian-kernel settings.
#pragma once

#include <cstdint>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct geninverse_t {
  int32_t nginprn = 5000000;  // progress interval
  bool ggkernel = false;
  // ---- set from the parameter file (option blocks)
  Vec<logical> gkernel;             // per random effect: Gaussian-kernel effect
  Vec<double> gkband;               // per random effect: bandwidth as given
  bool log_bandw = false;           // bandwidths given as logarithms
  int32_t krndgk = -1;              // the first kernel effect; -1 none
};

inline geninverse_t geninverse;

}  // namespace tvn
