// PX-EM for reduced-rank models: the full-rank equations.
#pragma once

#include <cstdint>

namespace tvn {

struct pxempc_t {
  int32_t nsrow2 = 0;       // equations of the full-rank system
  bool redo_fxnos = false;  // equations re-ordered: renumber the PX-EM equations
};

inline pxempc_t pxempc;

}  // namespace tvn
