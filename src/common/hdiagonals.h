// Vectors of the diagonal of H.
#pragma once

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct hdiagonals_t {
  Vec<logical> mm;       // (0:nanim) genotyped or related to a genotyped animal
  Vec<double> g22dia;    // (nanim22) diagonal of G22 for the H diagonal
};

extern hdiagonals_t hdiagonals;

}  // namespace tvn
