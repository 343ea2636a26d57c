// The key of the factor held (likelihoods.current): the residual components
// of the point, then its parameters beyond them.
#pragma once

#include <cstdint>

#include "common/estimates.h"
#include "common/maximise.h"
#include "likelihood/likelihood.h"

namespace tvn::evalkey {

// The search types that move one parameter at a time, and penalised AI-REML:
// every point they evaluate gets a new factor.
inline bool never_reuse() {
  const int32_t st = maximise.search_type;
  return st == 2 || st == 3 || st == 8 || st == 9 || st == 10;
}

// The key of x, zeroed for the searches that never reuse a factor.
inline void set_current(likectx_t& c, const double* x, int32_t nparm) {
  const int32_t nr = estimates.nrparm;
  for (int32_t i = 1; i <= nr; ++i) c.lk.current(i) = c.rv.varvecres(i);
  for (int32_t i = nr + 1; i <= nparm; ++i) c.lk.current(i) = x[i - 1];
  if (never_reuse()) c.lk.current.fill(0.0);
}

}  // namespace tvn::evalkey
