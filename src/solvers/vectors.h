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

// y(idx) += alpha v for the sparse vector of nz values v at the positions
// idx (from 1) of y
inline void axpyi(int64_t nz, double alpha, const double* v, const int32_t* idx, double* y) {
  for (int64_t k = 0; k < nz; ++k) y[idx[k] - 1] += alpha * v[k];
}

}  // namespace tvn::vec
