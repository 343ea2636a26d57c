// Levels of the effects found by the first pass through the data, and the
// upper bounds of their numbers set by the model map, which size the level
// tables of that pass.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct levels_t {
  Vec<int32_t> rn_nlev;  // (krand) levels of each random effect
  // ---- model map: upper bounds of the numbers of levels
  int32_t fx_maxlev = 0;  // fixed effects (scaled up by 5 % + 5)
  int32_t ex_maxlev = 0;  // extra effects
  int32_t rn_maxlev = 0;  // random effects without a pedigree structure
  int32_t mm_maxlev = 0;  // random-regression control variables
  int32_t tv_maxlev = 0;  // record-time column
  // --- general inverses (added with the general-inverse readers)
  Mat<int32_t> rn_codes;   // (rn_maxlev, krand) codes of the levels, ascending
  // --- end general inverses
  // ---- first data scan: per list its count and its sorted distinct codes
  Mat<int32_t> fx_nlev;         // (mfix, nq)
  Array<int32_t, 3> fx_codes;   // (fx_maxlev, mfix, nq)
  Mat<int32_t> ex_nlev;         // (mext, nq)
  Array<int32_t, 3> ex_codes;   // (ex_maxlev, mext, nq)
  Vec<int32_t> mm_nlev;         // (mmeta) distinct values of each control variable
  Mat<int32_t> mm_codes;        // (mm_maxlev, mmeta)
  Vec<int32_t> tv_nlev;         // (nq) distinct values of the record-time column
  Mat<int32_t> tv_codes;        // (tv_maxlev, nq)
};

extern levels_t levels;

}  // namespace tvn
