/*
 * Reports half-stored positions that exceed the 32-bit range, and sums the diagonal of a
 * full-stored matrix.
 */
#include "common/packed.h"

#include "common/messages.h"

namespace tvn {

void ihmssf_overflow(int32_t i, int32_t j, int32_t n) {
  errl(1, ff("Routine \"IHMSSF\": Integer*4 limit exceeded"));
  errl(2, ff("Dimension, row, column =", n, i, j));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

void ihmii_overflow() { stop_tag("ihmii overflow"); }

double trace(const double* a, int32_t lda, int32_t n) {
  if (n < 1) return 0;
  // two partial sums: independent additions the compiler can overlap
  double s0 = 0, s1 = 0;
  // Diagonal elements lie lda + 1 apart; with n = lda = 50000 the last offset, 49999 * 50001,
  // exceeds 32 bits.
  const int64_t step = static_cast<int64_t>(lda) + 1;
  int32_t m = 0;
  for (; m + 1 < n; m += 2) {
    s0 += a[m * step];
    s1 += a[(m + 1) * step];
  }
  if (m < n) s0 += a[m * step];
  return s0 + s1;
}

}  // namespace tvn
