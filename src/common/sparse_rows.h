// Sparse matrices in one-based compressed rows and their products with dense
// vectors and column blocks: row i holds the positions start[i-1] ..
// start[i]-1 (counted from 1) of col and val, columns ascending; start[rows]
// is the number of elements + 1. A symmetric matrix keeps one triangle, the
// lower (column <= row) or the upper (column >= row).
//
// Every product runs on the threads of the run, and every element of the
// result is summed by one thread in one fixed order, so that the result is
// bitwise the same for any thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "common/tvn_array.h"

namespace tvn {

// A view of a matrix in one-based compressed rows (pointers to the first
// entry of each array).
struct csr_view {
  int32_t rows = 0;
  int32_t cols = 0;
  const int64_t* start = nullptr;  // (rows+1) first position of each row, counted from 1
  const int32_t* col = nullptr;    // column of position p at col[p-1]
  const double* val = nullptr;     // value of position p at val[p-1]

  int64_t nnz() const { return rows > 0 ? start[rows] - 1 : 0; }
};

// The view of the bounded arrays of a compressed matrix (row pointers
// start(1..rows+1), columns and values from 1).
inline csr_view csr_of(int32_t rows, int32_t cols, const Vec<int64_t>& start, const Vec<int32_t>& col,
                       const Vec<double>& val) {
  return {rows, cols, start.data(), col.data(), val.data()};
}

// Row i (from 0) of A times the vector x (columns from 1 at x[0]), over the
// row in column order.
inline double row_dot(const csr_view& a, int64_t i, const double* x) {
  double s = 0.0;
  for (int64_t p = a.start[i] - 1; p < a.start[i + 1] - 1; ++p) s += a.val[p] * x[a.col[p] - 1];
  return s;
}

// Y = alpha A X + beta Y for the general A (rows x cols) and the column
// blocks X (cols x ncol, leading dimension ldx) and Y (rows x ncol, leading
// dimension ldy); beta 0: Y is not read. Vectors are blocks of one column.
void csr_mult(const csr_view& a, double alpha, const double* x, int64_t ldx, int64_t ncol, double beta,
              double* y, int64_t ldy);
inline void csr_mult(const csr_view& a, double alpha, const double* x, double beta, double* y) {
  csr_mult(a, alpha, x, a.cols, 1, beta, y, a.rows);
}

// The product with a symmetric matrix held as one triangle: the pattern of
// the other triangle (the transposed off-diagonal elements, by rows) is
// found once from the triangle; its values are read from the triangle at
// every product, so they may change while the pattern stays.
class symcsr_plan {
 public:
  symcsr_plan() = default;
  explicit symcsr_plan(const csr_view& tri);
  int32_t order() const { return n_; }
  int64_t nnz() const { return nnz_; }
  // Y = alpha A X + beta Y, A the symmetric matrix whose triangle tri (the
  // one of the plan) holds; X, Y of order rows x ncol as for csr_mult.
  void mult(const csr_view& tri, double alpha, const double* x, int64_t ldx, int64_t ncol, double beta,
            double* y, int64_t ldy) const;
  void mult(const csr_view& tri, double alpha, const double* x, double beta, double* y) const {
    mult(tri, alpha, x, n_, 1, beta, y, n_);
  }

 private:
  int32_t n_ = 0;
  int64_t nnz_ = 0;
  std::vector<int64_t> start_;  // (n+1) from 0: the transposed elements of each row
  std::vector<int32_t> row_;    // their rows in the triangle, ascending
  std::vector<int64_t> pos_;    // their positions in the triangle, from 1
};

}  // namespace tvn
