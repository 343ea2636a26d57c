// Covariance components held fixed or equal to those of another matrix.
#pragma once

#include <cstdint>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct fixparameters_t {
  Vec<logical> fixedrand;        // (0:mrand): matrix has fixed components
  Vec<logical> samerand;         // (0:mrand): components tied to another matrix
  Array<int32_t, 2> fix_ivarno;  // (0:max order, 0:krand): fixed components; row 0 -99 = all
  Array<int32_t, 2> same_ivarno; // same convention; may stay unallocated
  Vec<logical> fixcovparm;       // per parameter
  Vec<logical> samecovparm;
  Vec<logical> fixcovcomp;       // per covariance component
  Vec<logical> samecovcomp;
};

extern fixparameters_t fixparameters;

}  // namespace tvn
