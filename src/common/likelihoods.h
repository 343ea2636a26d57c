// Bookkeeping of the likelihood evaluations: the cache of evaluated points,
// the point of the factor held and the counters.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct likelihoods_t {
  Mat<double> likesav;  // (0:nparm, 1:200): log L in row 0, the point below
  Vec<double> current;  // (nparm): point of the present factor
  int32_t ncall = 0;    // evaluations asked for
  int32_t nreuse = 0;   // factor held reused
  int32_t nlogl = 0;    // columns of likesav in use
  int32_t nfactor = 0;  // factors made
  int32_t lcall = 0;
  double xlast = -5e35;  // log L of the last evaluation
  double detc = 0;       // log det C of the last factor
  double ypy = 0;        // y'Py of the last factor
};

inline likelihoods_t likelihoods;

}  // namespace tvn
