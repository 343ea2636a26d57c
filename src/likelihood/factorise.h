// Numeric sparse Cholesky factorisation in place, in compressed factor
// storage: on return dia holds L(j,j) (the square root of the pivot) and
// xspars the factor's off-diagonal values at the positions of the pattern.
// Both routines give the same factor up to rounding; their results never
// depend on the number of threads.
#pragma once

#include <cstdint>

#include "common/factor.h"

namespace tvn {

// Left-looking column factorisation of the n columns of f; the last mmdense
// columns are factorised as one dense block (left in f.ttt2). iflag 0 on
// success, else the row of the first pivot below tol: columns before it hold
// the factor, it and all later columns (the dense block included) keep the
// values they had on entry. A failure of the dense block is reported like a
// pivot failure, with the row at which its factorisation stopped.
void ggsfct(int32_t mmdense, int32_t n, factor_t& f, int32_t& iflag, double tol, bool verbose);
// The same on the analysis' matrix (record sparse).
void ggsfct(int32_t mmdense, int32_t n, int32_t& iflag, double tol, bool verbose);

// Supernodal right-looking factorisation on the partition f.inode / f.nnode
// (count_nodes). A diagonal block that is not positive definite sets
// options.switch2old and clears options.supernode after a warning; the
// matrix is then left partly factorised and must be rebuilt before it is
// factorised by columns.
void jvgsfct_right_nodes(int32_t n, factor_t& f);
void jvgsfct_right_nodes(int32_t n);

// Test seam: when positive, the dense factorisation of that supernode
// reports a failure.
inline int32_t jvgsfct_fail_node = 0;

}  // namespace tvn
