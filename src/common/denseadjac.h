// A fixed effect whose rows of the coefficient matrix are set up dense.
#pragma once

#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct denseadjac_t {
  bool dense_adjacency = false;  // "DENSEROWS" given
  std::string dense_name;        // the fixed effect (20 characters)
  // during one adjacency build: element 1 = -nsrow, then the full-rank
  // numbers of the dense equations; and the dense index (2..) of each row
  Vec<int32_t> idense_nos;
  Vec<int32_t> idense_seq;
};

extern denseadjac_t denseadjac;

}  // namespace tvn
