// A non-owning view of a column-major dense matrix: base pointer, rows,
// columns and leading dimension, as BLAS and LAPACK take it. Indices of
// operator() are 1-based like the formulas of the numerical core.
#pragma once

#include <cstdint>

#include "common/tvn_array.h"

namespace tvn {

struct denseview_t {
  double* p = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
  int64_t ld = 0;

  denseview_t() = default;
  denseview_t(double* base, int64_t r, int64_t c, int64_t lda) : p(base), rows(r), cols(c), ld(lda) {}
  // The whole of a two-dimensional bounded array (any lower bounds).
  explicit denseview_t(Mat<double>& a)
      : p(a.data()), rows(a.extent(1)), cols(a.extent(2)), ld(a.extent(1)) {}

  double& operator()(int64_t i, int64_t j) const { return p[(i - 1) + (j - 1) * ld]; }
  // The block of rows i0.. and columns j0.. (1-based) with r rows and c columns.
  denseview_t block(int64_t i0, int64_t j0, int64_t r, int64_t c) const {
    return denseview_t(p + (i0 - 1) + (j0 - 1) * ld, r, c, ld);
  }
};

}  // namespace tvn
