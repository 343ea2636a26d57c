// Sizing of the output arrays of the covariance inverses. Their extents
// follow the parameterisation (the derivative blocks move when a run
// switches to the canonical form), so every call checks them: an array that
// covers the bounds wanted is kept, any other one is allocated at them.
#pragma once

#include "common/estimates.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/penalties.h"
#include "common/tvn_array.h"

namespace tvn::covsize {

template <class T, int R, class... B>
void ensure(Array<T, R>& a, const char* tag, B... b) {
  static_assert(sizeof...(B) == R, "one bound per dimension");
  const Bounds want[] = {Bounds(b)...};
  bool ok = a.allocated();
  for (int d = 0; ok && d < R; ++d)
    ok = want[d].extent() == 0 || (a.lbound(d + 1) <= want[d].lo && a.ubound(d + 1) >= want[d].hi);
  if (!ok) alloc_or_stop(tag, [&] { a.alloc_b(Bounds(b)...); });
}

// dSigma/dtheta and Sigma^-1 dSigma/dtheta per parameter, for the penalty.
inline void ensure_penalty_slices() {
  if (!options.penalize) return;
  const Bounds m{1, numbers.mfit}, all{1, estimates.nparm};
  ensure(penalties.ddsig, "alloc ddsig", m, m, all);
  ensure(penalties.td00, "alloc td00", m, m, all);
}

}  // namespace tvn::covsize
