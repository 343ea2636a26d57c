// The list of part analyses whose estimates are pooled, shared by both
// pooling methods, and the settings of pooling by iterative summation.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct itsum_t {
  int32_t nfiles = 0;         // part analyses: the entries of the list
  Vec<std::string> fnames;    // (nfiles): their files, in list order
  Vec<double> weights;        // (nfiles): weight of each part, default 1
  int32_t nsubsets = 0;       // records on the part scratch file of the current matrix
  double itsum_diafact = 1.0; // factor of random-effect variances in "PDMatrix.dat"
};

extern itsum_t itsum;

}  // namespace tvn
