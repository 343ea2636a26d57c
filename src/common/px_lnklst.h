// Linked-list mixed model equations of the iterative solvers.
#pragma once

#include <cstdint>

namespace tvn {

struct px_lnklst_t {
  int32_t npxlnk = 200000;  // progress interval
  bool dense_mme2 = false;
  // ---- set from the parameter file (option blocks)
  int32_t ij8zer = 0;               // option "OFFSE"
};

extern px_lnklst_t px_lnklst;

}  // namespace tvn
