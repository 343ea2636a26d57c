// Pooling of part-analysis estimates by penalised likelihood.
#pragma once

namespace tvn {

struct plpool_t {
  bool pseuped_set = false;  // a pseudo-pedigree design was given
  double part_small = 1e-4;  // floor for eigenvalues of pooled matrices
};

inline plpool_t plpool;

}  // namespace tvn
