// Part-analysis files as the estimates output of an analysis of a subset of
// traits writes them, cut from full matrices.
#pragma once

#include <string>
#include <vector>

#include "common/fformat.h"
#include "common/freefmt.h"
#include "support/dense.h"

namespace tvn::test {

// The part of the traits tr (numbers in the pooled model, in the part's
// order): its matrices are the blocks of m at tr, named by names.
inline std::string part_file(const std::vector<int>& tr, const std::vector<Dense>& m,
                             const std::vector<std::string>& names) {
  const int t = static_cast<int>(tr.size());
  std::string s = fmt_i(t, 4) + "  part\n";
  for (int i : tr) s += fmt_i(i, 4);
  s += '\n';
  for (size_t k = 0; k < m.size(); ++k) {
    s += fmt_i(static_cast<int64_t>(k), 4) + fmt_i(t, 4) + "    " + padto(names[k], 20) + '\n';
    for (int i = 1; i <= t; ++i) {
      for (int j = 1; j <= t; ++j) s += " " + edit_g(m[k](tr[i - 1], tr[j - 1]), 25, 17);
      s += '\n';
    }
  }
  for (int i = 0; i < t; ++i) s += " 9";
  s += "\n";
  for (int i = 0; i < t * (t + 1) / 2; ++i) s += " 5";
  return s + "\n";
}

}  // namespace tvn::test
