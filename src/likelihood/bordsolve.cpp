// The back-substitution of the bordered factor: the columns near the roots
// of the elimination tree first (the wide runs among them by the team), then
// the subtrees below them, each by one thread, its columns from the last one
// down.
#include "likelihood/likelihood.h"
#include "likelihood/trisolve.h"

namespace tvn {

void bordered_solve(const factor_t& f, int32_t n, Vec<double>& s) {
  s.fill(0.0);
  if (n < 2) return;
  trisolve_detail::back_columns(f, n - 1, &s(1));
}

}  // namespace tvn
