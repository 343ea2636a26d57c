// Dense symmetric blocks of the solvers' equations held in one square array
// a (order m, column-major): the strict upper triangle holds the block, the
// lower triangle with the diagonal its Cholesky factor once factored; the
// block's own diagonal d and the factor's diagonal dc are kept beside it,
// and a's diagonal holds dc between the operations.
#pragma once

#include <cstdint>
#include <string_view>

namespace tvn {

// y(f..f+m-1) += B x(f..f+m-1) (f from 1): the block's diagonal d is put
// in for the product and the factor's dc back after it.
void dense_block_product(int32_t f, int32_t m, double* a, const double* d, const double* dc, const double* x,
                         double* y);
// d = diag(a), the lower triangle from the upper, the block factored in
// place (dpotrf; a failure stops through lapack_rank naming tag) and dc =
// the diagonal of the factor.
void dense_block_factor(int32_t m, double* a, double* d, double* dc, std::string_view tag);
// z(f..f+m-1) = B^-1 r(f..f+m-1) by the factor (dpotrs).
void dense_block_solve(int32_t f, int32_t m, const double* a, const double* r, double* z, std::string_view tag);

}  // namespace tvn
