// The dense kernels of the hybrid product K x: a tiled transpose, the
// symmetric product by panels, and the products with the marker matrix M2
// and its transpose, alone or fused in one pass over M2 held by rows.
// Their tiles have a size set by the matrix alone and their partial sums
// are added in tile order, so that the results do not depend on the thread
// count; BLAS runs in one thread inside each tile.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/sparse_rows.h"

namespace tvn {

// b (cols x rows, ldb) = a' for a (rows x cols, lda), in blocks.
void transpose_tiled(int64_t rows, int64_t cols, const double* a, int64_t lda, double* b, int64_t ldb);
// A symmetric matrix held as one triangle, in rows with both triangles
// (one-based compressed rows, columns ascending): its product is a general
// one (csr_mult), each row one pass. The values are those at construction.
struct sym_rows_t {
  int32_t n = 0;
  std::vector<int64_t> start;
  std::vector<int32_t> col;
  std::vector<double> val;
  sym_rows_t() = default;
  explicit sym_rows_t(const csr_view& tri);  // tri: lower triangle, with or without the diagonal
  csr_view view() const { return {n, n, start.data(), col.data(), val.data()}; }
};
// Y (m x q, ldy) += A X for the symmetric A (m x m, lda) of which the lower
// triangle is read; panels of columns, their partial sums in work.
void symm_lower_tiled(int64_t m, int64_t q, const double* a, int64_t lda, const double* x, int64_t ldx, double* y,
                      int64_t ldy, std::vector<double>& work);
// U (n2 x q, ld n2) = M2 X (X m x q, ld m) in tiles of rows of M2; Y (m x
// q, ld m) += M2' R (R n2 x q) in tiles of columns; M2 n2 x m column-major.
void m2_times(int64_t n2, int64_t m, int64_t q, const double* m2, const double* x, double* u);
void m2t_times_add(int64_t n2, int64_t m, int64_t q, const double* m2, const double* r, double* y);
// Both products in one pass over M2 held by rows (m2t = M2', m x n2) in
// tiles of `tile` rows: for each tile U = M2 X on its rows, rows(i0, i1)
// sets R on rows i0..i1-1 (it may read U on those rows only), and Y += M2'
// R over the tile, into one of at most 32 partial sums (work) added in
// order at the end. The tile of m2_fused_tile(m) fits a core's cache.
int32_t m2_fused_tile(int32_t m);
void m2_fused(int64_t n2, int64_t m, int64_t q, const double* m2t, int64_t tile, const double* x, double* u,
              double* r, const std::function<void(int64_t, int64_t)>& rows, double* y, std::vector<double>& work);

}  // namespace tvn
