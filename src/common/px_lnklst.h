// Linked-list mixed model equations of the iterative solvers; in PX-EM runs
// of principal-component models the data part of the full-rank equations.
//
// Off-diagonal elements are kept in the lower triangle, element (i, j) under
// row max(i, j) and column min(i, j). While the pattern is built each row is
// a list linked through jnext; after compaction row i occupies positions
// jfirst(i) .. jfirst(i+1)-1, columns ascending.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "common/tvn_array.h"

namespace tvn {

struct px_lnklst_t {
  int32_t npxlnk = 200000;  // progress interval
  bool dense_mme2 = false;  // the full-rank store is the strict upper triangle of densemme.zhzfull
  Vec<int64_t> jfirst;      // (n+1): first position of each row
  Vec<int64_t> jnext;       // link to the next element of the row (pattern pass only)
  Vec<int32_t> jvcol;       // column of each element
  Vec<double> zhz;          // value of each element
  Vec<double> zdia;         // (n): diagonal
  Vec<double> zrhs;         // (n): right-hand side
  int64_t nrczhz = 0;       // elements in use
  int64_t lmxcol = 0;       // most elements the row lists may take while the structure is built
  // while the structure is built: the long rows' elements by column, so
  // that a row of many elements (a trait mean, a large fixed-effect level)
  // is searched by bisection instead of a walk along its chain
  std::unordered_map<int32_t, std::map<int32_t, int64_t>> longrows;
  int64_t iplace = 0;       // where the last search stopped
  int64_t ij8 = 0;          // position of the last element add_sparse added to
  // ---- set from the parameter file (option blocks)
  int32_t ij8zer = 0;               // option "OFFSE"
};

extern px_lnklst_t px_lnklst;

}  // namespace tvn
