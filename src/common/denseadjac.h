// A fixed effect whose rows of the coefficient matrix are set up dense.
#pragma once

#include <string>

namespace tvn {

struct denseadjac_t {
  bool dense_adjacency = false;  // "DENSEROWS" given
  std::string dense_name;        // the fixed effect (20 characters)
};

extern denseadjac_t denseadjac;

}  // namespace tvn
