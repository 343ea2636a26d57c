// The store of the single-step equations: the sparse rows of the
// linked-list store beside dense blocks of the genotyped animals (whole, or
// in APY parts), its products and its SSOR solve. Part of the solvers'
// interface (solvers/solvers.h includes it).
#pragma once

#include <cstdint>
#include <vector>

#include "common/px_lnklst.h"
#include "common/solveits.h"
#include "common/tvn_array.h"

namespace tvn {

// A dense block of the single-step equations: equations first+1 ..
// first+order, its coefficients in the upper triangle of a (order x order,
// column-major).
// Once a preconditioner holds its factor or inverse in the lower triangle
// and diagonal, coef_diag (order values) keeps the coefficient diagonal and
// prec_diag the preconditioner's: the product swaps them in and out.
//
// A block in APY parts (rows between 1 and order - 1) holds only the rows of
// its leading `rows` equations (the core animals'): a is rows x order, the
// upper triangle of the leading rows x rows square and every column after
// it in full; the pairs of two later equations lie in the sparse rows, their
// diagonals in A.zdia. Only the SSOR solver takes such a block; the
// single-step set-up holds a large block so (singlestep.kkeqnrows) where
// its H-inverse, in APY parts, has few pairs of two non-core genotyped
// animals.
struct s1_dense_t {
  int32_t first = 0, order = 0;
  double* a = nullptr;
  const double* coef_diag = nullptr;
  const double* prec_diag = nullptr;
  int32_t rows = 0;  // 0: the whole block
  int32_t held() const { return rows > 0 ? rows : order; }
  bool parts() const { return rows > 0 && rows < order; }
  // local (i, j), 0-based, i <= j < order and i < held()
  double& at(int32_t i, int32_t j) const { return a[static_cast<size_t>(j) * static_cast<size_t>(held()) + i]; }
};
// The equations of a single-step solve: the sparse part A (strict lower
// triangle by rows, the diagonals outside the dense blocks, the right-hand
// side) and the dense blocks in equation order.
struct s1_store_t {
  px_lnklst_t& A;
  std::vector<s1_dense_t> blocks;
};
// The block of every equation (index into S.blocks, -1 none), e = 1..n at [e].
std::vector<int32_t> s1_owners(int32_t n, const s1_store_t& S);
// Moves every coefficient of A within one dense block into it (the
// diagonal too, zdia left 0), compacting the rows of A in place: the three
// stores of equations built whole (the run's passes place them directly).
void s1_split(int32_t n, s1_store_t& S);
// The diagonal of every equation (1..n into d[0..n-1]).
void s1_diagonal(int32_t n, const s1_store_t& S, double* d);
// The core by non-core columns of a block in APY parts on the team, in
// fixed tiles: dots(j) += sign a(., R + j)' xc for the non-core columns j
// (dots may be null) and yc += sign a(., R..) xn (yc may be null), R =
// B.held(); the same bits for any thread count (threads: the team's size,
// 0 the current maximum).
void s1_parts_pass(const s1_dense_t& B, const double* xc, const double* xn, double sign, double* dots, double* yc,
                   int threads = 0);
// y = C x, C the coefficient matrix of the three stores; the same bits for
// any thread count.
void s1mult_zhz(int32_t n, const s1_store_t& S, const double* x, double* y);
// PCG with the SSOR preconditioner on the symmetrically scaled equations
// (Eisenstat's trick, forward and backward sweeps over the sparse rows and
// the dense triangles), from zero solutions; leaves the stores scaled and
// the scaling in s.diainv. The solutions in x(1..n).
void s1pcg_ssor(int32_t n, s1_store_t& S, solveits_t& s, Vec<double>& x);

}  // namespace tvn
