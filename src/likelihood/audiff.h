// Shared step of the reverse-mode differentiation of the factorisations.
#pragma once

#include <cstdint>

namespace tvn::audiff {

// Undoes the dense Cholesky factorisation of a block of order ns in place:
// L its factor (lower triangle, leading dimension ns), F on entry the
// adjoints of L (the lower triangle; the diagonal ones final for later
// rows), on return those of the block of A (diagonal and lower triangle).
void undo_block_cholesky(int32_t ns, const double* L, double* F);

}  // namespace tvn::audiff
