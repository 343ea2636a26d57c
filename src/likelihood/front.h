// Dense kernels of the sparse factorisations: the partial Cholesky
// factorisation of a supernode's block column and the dense Cholesky
// factorisation of a trailing block. Each operation is split into tiles of
// fixed sizes and every tile is one call of single-threaded BLAS, so a result
// is the same whatever the number of threads that share the tiles. BLAS runs
// single-threaded inside a parallel region; the callers call these kernels
// from inside one (or with one thread).
#pragma once

#include <cstdint>
#include <vector>

namespace tvn::front {

constexpr int nb = 256;  // column block of the blocked factorisation
constexpr int mb = 512;  // row tile of the triangular solves and updates
constexpr int sw = 48;   // column strip of a supernode's update matrix

// A block column of ns columns over `rows` rows (the ns x ns diagonal block,
// lower triangle, then the rows below it), held by column blocks of nb
// columns: block J has columns J*nb .. and its rows from J*nb on, at base[J]
// with leading dimension ld[J]. Packed, the blocks follow each other and the
// upper triangle takes no room beyond the diagonal tiles.
struct blocks_t {
  int ns = 0;
  int64_t rows = 0;
  std::vector<double*> base;
  std::vector<int64_t> ld;

  int nblocks() const { return (ns + nb - 1) / nb; }
  // element (i, j), 0-based, i >= the first row of j's block
  double* at(int64_t i, int j) const {
    const int J = j / nb;
    const int64_t j0 = static_cast<int64_t>(J) * nb;
    return base[J] + (i - j0) + (j - j0) * ld[J];
  }
  // leading dimension of column j
  int64_t ldof(int j) const { return ld[j / nb]; }
  static int64_t packed_size(int ns, int64_t rows);
  void packed(double* w, int ns, int64_t rows);
  void full(double* a, int n, int64_t lda);
};

// On return L11 = chol(F11) and L21 = F21 L11^-T; info 0, or the column
// (1-based) of the diagonal block whose pivot was not positive. Called by
// every thread of the current team.
void factor_team(const blocks_t& F, int& info);
// Columns a0 .. a1-1 of L21 L21' (L21 the v = rows - ns rows below the
// diagonal block), rows a0 .. v-1, into w with leading dimension v - a0.
void update_team(const blocks_t& F, int64_t a0, int64_t a1, double* w);

// The one-thread version for small block columns F (ld = ns + v, full
// storage); it rounds differently from factor_team, so which one a block
// gets depends on its size only.
void factor_small(double* F, int ns, int v, int64_t ld, int& info);

// (The dense Cholesky factorisation of a whole matrix by the team version,
// dense_cholesky, is declared in likelihood/likelihood.h.)


}  // namespace tvn::front
