// Vector operations of the solvers, as plain loops in one fixed order: the
// sums do not depend on the thread count the linear-algebra library runs.
#pragma once

#include <cstdint>

namespace tvn::vec {

inline double dot(int32_t n, const double* a, const double* b) {
  double s = 0;
  for (int32_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}
inline void copy(int32_t n, const double* a, double* b) {
  for (int32_t i = 0; i < n; ++i) b[i] = a[i];
}
inline void fill(int32_t n, double* a, double v) {
  for (int32_t i = 0; i < n; ++i) a[i] = v;
}
// y += alpha x
inline void axpy(int32_t n, double alpha, const double* x, double* y) {
  for (int32_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

}  // namespace tvn::vec
