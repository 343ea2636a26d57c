// Products, factorisation and solves of the dense symmetric blocks that hold
// the block and its factor in one array (denseblock.h).
#include "solvers/denseblock.h"

#include <algorithm>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/messages.h"

namespace tvn {

// Adds the block times x to y. The upper triangle holds the original elements and the diagonal the
// factor's, so d is swapped in for the product and dc put back for later solves. As a is changed
// meanwhile, no other thread may use it.
void dense_block_product(int32_t f, int32_t m, double* a, const double* d, const double* dc, const double* x,
                         double* y) {
  if (m < 1) return;
  for (int32_t i = 0; i < m; ++i) a[static_cast<size_t>(i) * m + i] = d[i];
  {
    blas_one_thread one;
    const int n = m, inc = 1;
    const double one_ = 1.0;
    dsymv_("U", &n, &one_, a, &n, x + f - 1, &inc, &one_, y + f - 1, &inc, 1);
  }
  for (int32_t i = 0; i < m; ++i) a[static_cast<size_t>(i) * m + i] = dc[i];
}

void dense_block_factor(int32_t m, double* a, double* d, double* dc, std::string_view tag) {
  if (m < 1) return;
  for (int32_t i = 0; i < m; ++i) d[i] = a[static_cast<size_t>(i) * m + i];
  // Copies the upper triangle to the lower, where dpotrf builds the factor; the original
  // off-diagonals survive above the diagonal.
  for (int32_t j = 0; j < m; ++j)
    for (int32_t i = 0; i < j; ++i) a[static_cast<size_t>(i) * m + j] = a[static_cast<size_t>(j) * m + i];
  int info = 0;
  const int n = m;
  const blas_one_thread one;  // the library's threads would change the factor
  dpotrf_("L", &n, a, &n, &info, 1);
  if (info != 0) lapack_rank(info, static_cast<int>(tag.size()), tag, 6, "DPOTRF", false);
  for (int32_t i = 0; i < m; ++i) dc[i] = a[static_cast<size_t>(i) * m + i];
}

// Reads only the lower triangle and diagonal, which must hold the factor. Working on a copy leaves
// r unchanged unless z overlaps it.
void dense_block_solve(int32_t f, int32_t m, const double* a, const double* r, double* z, std::string_view tag) {
  if (m < 1) return;
  std::vector<double> rrg(r + f - 1, r + f - 1 + m);
  int info = 0;
  const int n = m, one = 1;
  dpotrs_("L", &n, &one, a, &n, rrg.data(), &n, &info, 1);
  if (info != 0) lapack_rank(info, static_cast<int>(tag.size()), tag, 6, "DPOTRS", false);
  std::copy(rrg.begin(), rrg.end(), z + f - 1);
}

}  // namespace tvn
