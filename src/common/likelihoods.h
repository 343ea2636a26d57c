// Counters of the likelihood evaluations and the key of the factor held.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct likelihoods_t {
  int32_t lcall = 0;  // evaluations in the current iterate (reset by the maximisers)
  int32_t ncall = 0;  // evaluations that made a new factor, over the run
  // (nparm): parameters of the factor held; zeros force a new factorisation;
  // every element equal to inverse_mark: the storage holds the inverse of the
  // coefficient matrix instead of its factor
  Vec<double> current;
  // The random-effect inverses and log determinants the factor held was
  // built from, and the key it had then: a point in another parameterisation
  // of the same matrices (the switch to log-scale diagonals) reuses the factor
  // while the key is unchanged.
  Vec<double> factor_covs;
  Vec<double> factor_key;
  double detc = 0;  // log determinant of the coefficient matrix, last evaluation
  double ypy = 0;   // y'Py of the last evaluation
  static constexpr double inverse_mark = -999.99;
  // ---- the cache of evaluated points and the last factor
  Mat<double> likesav;  // (0:nparm, 1:200): log L in row 0, the point below
  int32_t nreuse = 0;   // calls that reused the factor held
  int32_t nlogl = 0;    // columns of likesav in use
  int32_t nfactor = 0;  // factors made
  // the factor held: a number of its own for each new factor of the process
  // (0 none); solved: the solutions its back-solution gave, of factor
  // solved_factor, so that a later evaluation on the same factor need not
  // solve again while the solutions are unchanged
  uint64_t factor_id = 0, solved_factor = 0;
  Vec<double> solved;
  double xlast = -5e35;  // log L of the last evaluation
  // ---- the maximiser's view of the evaluations
  bool improved = false;   // the last evaluation or iterate raised the best log L
  bool firstlogl = true;   // no evaluation has completed yet (its failure points at the data)
};

extern likelihoods_t likelihoods;

// The storage of the coefficient matrix holds its inverse.
inline bool inverse_held(const likelihoods_t& l) {
  if (!l.current.allocated() || l.current.size() == 0) return false;
  for (double v : l.current)
    if (v != likelihoods_t::inverse_mark) return false;
  return true;
}

}  // namespace tvn
