// Dense kernels of the sparse factorisations: the partial Cholesky
// factorisation of a supernode's block column and the dense Cholesky
// factorisation of a trailing block. Each operation is split into tiles of
// fixed sizes and every tile is one call of single-threaded BLAS, so a result
// is the same whatever the number of threads that share the tiles.
#pragma once

#include <cstdint>

namespace tvn::front {

constexpr int nb = 128;  // column block of the blocked factorisation
constexpr int mb = 256;  // row tile of the triangular solves and updates
constexpr int sw = 48;   // column strip of a supernode's update matrix

// Block column F of ns columns and ns + v rows (leading dimension ld): the
// diagonal block (lower triangle) over the v rows below it. On return
// L11 = chol(F11) and L21 = F21 L11^-T; info 0, or the column (1-based) of
// the diagonal block whose pivot was not positive.
//
// factor_team is called by every thread of the current team (or outside any
// parallel region); factor_small is the one-thread version for small blocks.
// The two round differently; which one a block gets must depend on its size
// only.
void factor_team(double* F, int ns, int v, int64_t ld, int& info);
void factor_small(double* F, int ns, int v, int64_t ld, int& info);

// Dense Cholesky factorisation of the lower triangle of the n x n matrix a
// (leading dimension lda) by the team version, in a parallel region of its
// own. Returns the info of LAPACK's dpotrf.
int dense_cholesky(int n, double* a, int64_t lda);

}  // namespace tvn::front
