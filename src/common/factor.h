// Compressed factor storage: a symmetric matrix held in the non-zero pattern
// of its Cholesky factor. The symbolic factorisation sets the structure, the
// assembly adds values into it, the numeric factorisation overwrites the
// values with the factor in place and the sparse inverse works on the same
// pattern. Every kernel of the numerical core takes this object as an
// argument; the shared record `sparse` holds the instance of the analysis.
//
// Indices are those of the ordered system, 1..n. Element (i, j), i != j,
// lives in column c = min(i, j) under row r = max(i, j): the stored entries
// of column c are xspars(ixvec1(c) .. ixvec1(c+1)-1), and the row of the
// entry at position p is ixsub(ixvec2(c) + p - ixvec1(c)); rows rise within
// a column. Diagonal i is dia(i).
#pragma once

#include <cstdint>
#include <vector>

#include "common/tvn_array.h"

namespace tvn {

// The elements of a fixed relationship inverse (random effect `effect`)
// scattered into one pattern: per entry its target (a position in xspars,
// or minus the row of a diagonal), the element's value and the coefficient
// of the effect's covariance matrix it is multiplied by (its index in
// column order; top bit: added also where that coefficient is 0).
struct scatter_plan_t {
  int32_t effect = 0;
  const void* source = nullptr;  // the relationship source it was read from
  int64_t generation = 0;        // and that source's generation
  std::vector<int64_t> target;
  std::vector<double> value;
  std::vector<uint16_t> coef;
  bool disjoint = false;         // no two entries share a target
};

struct factor_t {
  // ---- structure (symbolic factorisation)
  int32_t nrows = 0;     // order n of the stored matrix
  Vec<int64_t> ixvec1;   // (n+1): column pointers into xspars; ixvec1(1) = 1
  Vec<int64_t> ixvec2;   // (n+1): subscript pointers into ixsub; ixvec2(n+1) = ixvec2(n)
  Vec<int32_t> ixsub;    // (maxsub): compressed row subscripts, shared between columns
  int64_t maxlnz = 0;    // stored off-diagonal entries, ixvec1(n) - 1
  int64_t maxsub = 0;    // capacity of ixsub before, subscripts used after the symbolic step
  // ---- supernode partition: supernode d spans columns inode(d+1)+1 .. inode(d),
  // inode(1) = n, decreasing, inode(nnode+1) = 0
  int32_t nnode = 0;
  Vec<int32_t> inode;    // (n+1)
  // a number of this pattern alone in the run, set with its supernodes (0:
  // not known)
  int64_t pattern_id = 0;
  // a supernodal factorisation of this storage failed: it is factorised by
  // columns from then on
  bool nodes_failed = false;
  // ---- values
  Vec<double> dia;       // (n): diagonal; after factorisation the factor's diagonal
  Vec<double> xspars;    // (maxlnz): off-diagonal values in column order
  int32_t mmdense = 0;   // order of the dense trailing block of the factor (0: none)
  // ---- work arrays in the layout of dia and xspars (copies of an inverse, adjoints)
  Vec<double> fdia;
  Vec<double> foff;
  // the storage of foff kept by the gradient from one call to the next (of
  // no defined value): a new array of maxlnz is cleared by one thread
  Vec<double> foff_kept;
  // ---- dense scratch of the factorisation and the inverse: one diagonal block
  Mat<double> ttt2;
  Mat<double> fff2;
  // ---- scatter plans of the relationship inverses on this pattern, kept
  // when keep_plans is set (the likelihood sets it for the analysis'
  // storage, whose sources do not change during its run); every routine
  // that sets the pattern clears them
  bool keep_plans = false;
  std::vector<scatter_plan_t> plans;
};

// Position in xspars of the off-diagonal element (i, j), or 0 when it lies
// outside the pattern. Binary search in the ascending subscripts of column
// min(i, j).
inline int64_t factor_pos(const factor_t& f, int32_t i, int32_t j) {
  const int32_t c = i < j ? i : j;
  const int32_t r = i < j ? j : i;
  int64_t lo = f.ixvec1(c);
  int64_t hi = f.ixvec1(c + 1) - 1;
  const int64_t shift = f.ixvec2(c) - lo;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const int32_t s = f.ixsub(shift + mid);
    if (s == r) return mid;
    if (s < r) lo = mid + 1; else hi = mid - 1;
  }
  return 0;
}

// Columns b of X (neq rows, nrhs columns, column-major) <- A^-1 b for A = L L'
// with L in the pattern of f and the values ldia, lx; rows of the pattern
// beyond neq (a border) left out.
void factor_solve(const factor_t& f, const Vec<double>& ldia, const Vec<double>& lx, int32_t neq, double* x,
                  int64_t nrhs);

}  // namespace tvn
