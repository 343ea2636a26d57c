// Trait combinations of the records; the parameter file sets the switch below.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct combinations_t {
  bool rrmecovs0 = false;  // "MECOVS0": residual covariances of random regression zero
  // ---- recoding: a combination is a subject's record count per trait
  int32_t ncombi = 0;          // distinct combinations found
  Vec<std::string> xcombi;     // (maxcombi): key, the counts as text (200 characters)
  Mat<int32_t> nqcombi;        // (nq, maxcombi): record count of each trait
  Vec<int32_t> nncombi;        // (maxcombi): subjects in each combination
  Mat<int32_t> pairs;          // (nq, nq): (j,i), i<j: subjects with both traits;
                               // (i,j): sum of the smaller of their two counts
};

extern combinations_t combinations;

}  // namespace tvn
