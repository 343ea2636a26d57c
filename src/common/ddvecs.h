// Design rows of the current subject: the incidence values of every effect
// of each observation, and the inverse residual covariance matrix among its
// observations. Sized and positioned by dpositions, filled by the assembly.
#pragma once

#include <cstdint>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct ddvecs_t {
  Mat<double> dd;      // (rows, mobs): design row of each observation
  Mat<double> d1vec;   // (rows, mobs): a second set of design rows
  Mat<logical> lldd;   // (rows, mobs): dd not 0
  Mat<logical> l1dd;   // (rows, mobs): dd exactly 1
  Mat<double> zig;     // (mobs, mobs): inverse residual covariances
  Mat<logical> llzig;  // (mobs, mobs): zig not 0
  Mat<double> rdrr;    // (mobs, mobs): random regression only
  Mat<int32_t> kkst;   // (mrand [+1], nq): positions of trait t before random effect j
  Mat<double> rdnow;   // (mobs, mobs): residual derivative product of the subject's records
};

inline ddvecs_t ddvecs;

}  // namespace tvn
