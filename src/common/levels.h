// Levels of effects found in the data: for now the upper bounds of the
// numbers of levels per kind of effect, set by the model map and sizing the
// level tables of the first data scan.
#pragma once

#include <cstdint>

namespace tvn {

struct levels_t {
  int32_t fx_maxlev = 0;  // fixed effects (scaled up by 5 % + 5)
  int32_t ex_maxlev = 0;  // extra effects
  int32_t rn_maxlev = 0;  // random effects without a pedigree structure
  int32_t mm_maxlev = 0;  // random-regression control variables
  int32_t tv_maxlev = 0;  // record-time column
};

inline levels_t levels;

}  // namespace tvn
