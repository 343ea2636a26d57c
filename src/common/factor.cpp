// Solves with a factor held in compressed factor storage.
#include "common/factor.h"

namespace tvn {

void factor_solve(const factor_t& f, const Vec<double>& ldia, const Vec<double>& lx, int32_t neq, double* x,
                  int64_t nrhs) {
  for (int64_t r = 0; r < nrhs; ++r) {
    // The shift by one matches the 1-based equation numbers.
    double* b = x + r * neq - 1;  // b[j] for equation j
    int32_t first = 1;
    while (first <= neq && b[first] == 0.0) ++first;
    for (int32_t j = first; j <= neq; ++j) {
      const double xj = b[j] / ldia(j);
      b[j] = xj;
      // A zero solution element updates no later row, so its column is skipped.
      if (xj == 0.0) continue;
      int64_t s = f.ixvec2(j);
      for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p, ++s) {
        const int32_t row = f.ixsub(s);
        // Rows rise within a column, so the first one past neq ends it.
        if (row > neq) break;
        b[row] -= lx(p) * xj;
      }
    }
    // Back substitution with L': column j serves as row j of L', and its rows above j are already
    // solved.
    for (int32_t j = neq; j >= 1; --j) {
      double t = b[j];
      int64_t s = f.ixvec2(j);
      for (int64_t p = f.ixvec1(j); p < f.ixvec1(j + 1); ++p, ++s) {
        const int32_t row = f.ixsub(s);
        if (row > neq) break;
        t -= lx(p) * b[row];
      }
      b[j] = t / ldia(j);
    }
  }
}

}  // namespace tvn
