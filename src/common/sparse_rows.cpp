// Products of matrices in one-based compressed rows with dense vectors and
// column blocks, in parallel over the rows: each element of the result is
// summed by one thread, over its row in column order (and for a symmetric
// matrix then over the transposed elements in row order).
#include "common/sparse_rows.h"

#include <cstddef>

namespace tvn {

namespace {

// Below this many element visits the products run on one thread.
constexpr int64_t parallel_work = 262144;

inline double scaled(double alpha, double s, double beta, double y) {
  return beta == 0.0 ? alpha * s : alpha * s + beta * y;
}

}  // namespace

void csr_mult(const csr_view& a, double alpha, const double* x, int64_t ldx, int64_t ncol, double beta,
              double* y, int64_t ldy) {
  const int64_t n = a.rows;
  if (n <= 0 || ncol <= 0) return;
  const bool par = (a.nnz() + n) * ncol > parallel_work;
#pragma omp parallel for schedule(dynamic, 1024) if (par)
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < ncol; ++j) {
      double& yij = y[i + j * ldy];
      yij = scaled(alpha, row_dot(a, i, x + j * ldx), beta, yij);
    }
}

symcsr_plan::symcsr_plan(const csr_view& tri) : n_(tri.rows) {
  const int64_t n = n_;
  start_.assign(static_cast<size_t>(n + 1), 0);
  // count the off-diagonal elements of each column, then place them by rows
  for (int64_t r = 0; r < n; ++r)
    for (int64_t p = tri.start[r] - 1; p < tri.start[r + 1] - 1; ++p)
      if (tri.col[p] != r + 1) ++start_[static_cast<size_t>(tri.col[p])];
  for (int64_t c = 0; c < n; ++c) start_[static_cast<size_t>(c + 1)] += start_[static_cast<size_t>(c)];
  nnz_ = start_[static_cast<size_t>(n)];
  row_.resize(static_cast<size_t>(nnz_));
  pos_.resize(static_cast<size_t>(nnz_));
  std::vector<int64_t> next(start_.begin(), start_.end() - 1);
  for (int64_t r = 0; r < n; ++r)
    for (int64_t p = tri.start[r] - 1; p < tri.start[r + 1] - 1; ++p) {
      const int32_t c = tri.col[p];
      if (c == r + 1) continue;
      const int64_t q = next[static_cast<size_t>(c - 1)]++;
      row_[static_cast<size_t>(q)] = static_cast<int32_t>(r + 1);
      pos_[static_cast<size_t>(q)] = p + 1;
    }
}

void symcsr_plan::mult(const csr_view& tri, double alpha, const double* x, int64_t ldx, int64_t ncol,
                       double beta, double* y, int64_t ldy) const {
  const int64_t n = n_;
  if (n <= 0 || ncol <= 0) return;
  const int64_t* st = tri.start;
  const int32_t* col = tri.col;
  const double* val = tri.val;
  const int64_t* ts = start_.data();
  const int32_t* trow = row_.data();
  const int64_t* tpos = pos_.data();
  const bool par = (tri.nnz() + nnz_ + n) * ncol > parallel_work;
#pragma omp parallel for schedule(dynamic, 1024) if (par)
  for (int64_t i = 0; i < n; ++i) {
    const int64_t p0 = st[i] - 1, p1 = st[i + 1] - 1;
    for (int64_t j = 0; j < ncol; ++j) {
      const double* xj = x + j * ldx - 1;
      double s = 0.0;
      for (int64_t p = p0; p < p1; ++p) s += val[p] * xj[col[p]];
      for (int64_t q = ts[i]; q < ts[i + 1]; ++q) s += val[tpos[q] - 1] * xj[trow[q]];
      double& yij = y[i + j * ldy];
      yij = scaled(alpha, s, beta, yij);
    }
  }
}

}  // namespace tvn
