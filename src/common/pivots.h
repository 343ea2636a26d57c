// The test of a Cholesky factor's pivots against rounding. A matrix that
// is singular need not give a pivot of zero: its last pivots are then made
// of roundings, at the level of n roundings of their diagonal elements, and
// the inverse of such a factor is as large as it is meaningless. A pivot is
// safe when it stands above 16 n roundings of the matrix's diagonal element
// of its row; an absolute floor cannot tell this at every scale.
#pragma once

#include <cstdint>
#include <limits>

namespace tvn {

// The smallest pivot relative to its diagonal element that a factor of
// order n may hold.
inline double pivot_tolerance(int64_t n) {
  return 16.0 * static_cast<double>(n) * std::numeric_limits<double>::epsilon();
}

// The pivot l*l of the factor's diagonal l stands above rounding of the
// diagonal element d of its row (tol from pivot_tolerance).
inline bool pivot_safe(double l, double d, double tol) { return d > 0 && l * l > tol * d; }

// The pivot's size relative to its diagonal element, for messages.
inline double pivot_relative(double l, double d) { return d > 0 ? l * l / d : 0.0; }

}  // namespace tvn
