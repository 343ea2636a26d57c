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
  int32_t krndgk = 0;               // the kernel effect
  // --- relationship inverses (added with the relationship-inverse builders)
  Vec<double> detginv;   // (krand) log determinant of the effect's inverse
  Vec<int32_t> nnginv;   // (krand) elements of the effect's inverse
  Vec<logical> gincore;  // (krand) general inverse held in core
  Vec<logical> nrmcore;  // (krand) NRM inverse held in core
  // --- end relationship inverses
};

inline geninverse_t geninverse;

}  // namespace tvn
