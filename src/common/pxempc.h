// PX-EM for reduced-rank models: the second (full-rank) design set.
#pragma once

#include <cstdint>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct pxempc_t {
  int32_t meff2 = 0;   // columns of the second design set
  Mat<double> dd2;     // (meff2, mobs): design values of each record
  Mat<logical> lldd2;  // dd2 not 0
  Mat<logical> l1dd2;  // dd2 exactly 1
  int32_t nsrow2 = 0;  // equations of the full-rank system
  bool redo_fxnos = false;  // equations re-ordered: renumber the PX-EM equations
};

extern pxempc_t pxempc;

}  // namespace tvn
