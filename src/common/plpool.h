// Pooling of part-analysis estimates by penalised likelihood.
#pragma once

#include <cstdint>

namespace tvn {

struct plpool_t {
  bool pseuped_set = false;  // a pseudo-pedigree design was given
  double part_small = 1e-4;  // floor for eigenvalues of pooled matrices
  // matrices of the Bondari pooling design; 0 or less none
  int32_t igen = 0, icsq = 0, imat = 0;
};

inline plpool_t plpool;

}  // namespace tvn
