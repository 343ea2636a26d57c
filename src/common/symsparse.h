// A symmetric sparse matrix by its lower triangle in compressed columns,
// 0-based as the external solvers and orderings take it: the entries of
// column j are rowind/val(colptr[j] .. colptr[j+1]-1), rows ascending and
// not below j. Column pointers are 64-bit, so a matrix may hold more than
// 2^31 entries. The form in which the tests and the benchmarks build
// matrices and hand them to the factor storage and to CHOLMOD.
#pragma once

#include <cstdint>
#include <vector>

namespace tvn {

struct symsparse_t {
  int32_t n = 0;
  std::vector<int64_t> colptr;  // (n+1)
  std::vector<int32_t> rowind;  // (nnz): row of each entry, >= its column
  std::vector<double> val;      // (nnz): empty for a pattern only

  int64_t nnz() const { return colptr.empty() ? 0 : colptr.back(); }
  bool has_values() const { return !val.empty(); }
};

}  // namespace tvn
