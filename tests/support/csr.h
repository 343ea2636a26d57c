// A dense test matrix in the one-based compressed rows the sparse kernels
// read (common/sparse_rows.h): every element that is not 0, of the lower
// triangle with the diagonal (lower) or of the whole matrix.
#pragma once

#include <cstdint>
#include <vector>

#include "common/sparse_rows.h"
#include "support/dense.h"

namespace tvn::test {

struct Csr {
  std::vector<int64_t> start{1};
  std::vector<int32_t> col;
  std::vector<double> val;
  Csr() = default;
  Csr(const Dense& a, bool lower) {
    for (int i = 1; i <= a.rows(); ++i) {
      const int last = lower ? i : a.cols();
      for (int j = 1; j <= last; ++j) {
        if (a(i, j) == 0.0) continue;
        col.push_back(j);
        val.push_back(a(i, j));
      }
      start.push_back(static_cast<int64_t>(val.size()) + 1);
    }
  }
  csr_view view(int rows, int cols) const { return {rows, cols, start.data(), col.data(), val.data()}; }
  csr_view view(const Dense& a) const { return view(a.rows(), a.cols()); }
};

}  // namespace tvn::test
