// Positions in the compact layouts of symmetric matrices, and the trace of a
// full-stored matrix.
//
// Half-stored: the upper triangle by rows, (1,1), (1,2), ..., (1,n), (2,2),
// ..., (n,n), in n(n+1)/2 elements; the same element order as LAPACK packed
// storage of the lower triangle (UPLO = 'L').
// Rectangular full packed: LAPACK RFP storage with TRANSR = 'N', UPLO = 'L'.
// All positions are 1-based 32-bit integers; i and j may come in either order.
// None of the functions checks 1 <= i, j <= n.
#pragma once

#include <cstdint>

namespace tvn {

// Stops for a half-stored position beyond the 32-bit range.
[[noreturn]] void ihmssf_overflow(int32_t i, int32_t j, int32_t n);
[[noreturn]] void ihmii_overflow();

// Largest order for which n*n fits in 32 bits: up to it positions are
// computed in integer arithmetic, above it in double precision.
inline constexpr int32_t ihm_intlimit = 46340;

namespace packed_detail {
// Rounds half away from zero to a 32-bit integer; a value beyond the 32-bit
// range gives -1 (it would wrap to a negative position).
inline int32_t nint32(double x) {
  const double y = x >= 0 ? x + 0.5 : x - 0.5;
  if (y >= 2147483648.0 || y <= -2147483649.0) return -1;
  return static_cast<int32_t>(y);
}
}  // namespace packed_detail

// Position of element (i,j) of a half-stored matrix of order n.
inline int32_t ihmssf(int32_t i, int32_t j, int32_t n) {
  const int32_t r = i < j ? i : j;
  const int32_t c = i < j ? j : i;
  int32_t k;
  if (n <= ihm_intlimit) {
    k = (r - 1) * n + c - r * (r - 1) / 2;
  } else {
    const double x = (static_cast<double>(n) - 0.5 * r) * static_cast<double>(r - 1) + c;
    k = packed_detail::nint32(x);
  }
  if (k < 0) ihmssf_overflow(i, j, n);
  return k;
}

// Position of diagonal element (i,i) of a half-stored matrix of order n.
inline int32_t ihmii(int32_t i, int32_t n) {
  int32_t k;
  if (n <= ihm_intlimit) {
    k = n * (i - 1) + i * (3 - i) / 2;
  } else {
    const double x = 0.5 * i * static_cast<double>(3 - i) + static_cast<double>(n) * (i - 1);
    k = packed_detail::nint32(x);
  }
  if (k < 0) ihmii_overflow();
  return k;
}

// Position of element (i,j) of a rectangular-full-packed matrix of order n.
inline int32_t ijfprf(int32_t i, int32_t j, int32_t n) {
  const int32_t r = i < j ? i : j;
  const int32_t c = i < j ? j : i;
  const int32_t k = n / 2;
  if (n % 2 != 0) {
    if (r <= k + 1) return (r - 1) * n + c;
    return (c - k - 1) * n + (r - k - 1);
  }
  if (r <= k) return (r - 1) * (n + 1) + c + 1;
  return (c - k - 1) * (n + 1) + (r - k);
}

// a(1,1) + ... + a(n,n) of a full-stored matrix with leading dimension lda
// (note: lda before n); 0 when n < 1.
double trace(const double* a, int32_t lda, int32_t n);

}  // namespace tvn
