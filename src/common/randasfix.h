// Random effects treated as fixed.
#pragma once

#include <cstdint>
#include <string>

#include "common/logical.h"
#include "common/tvn_array.h"

namespace tvn {

struct randasfix_t {
  bool ggmatrix = false;
  // --- relationship inverses (added with the relationship-inverse builders)
  int32_t npsfix = 0;
  Vec<std::string> psfixname;  // (npsfix) random-effect name, 20 characters
  Vec<int32_t> psfixcode;      // (npsfix) identity code of the level
  Vec<logical> psfixrand;      // (krand) effect has such levels
  double psfixfact = 0;        // value put on the diagonal of such a level
  Array<logical> asfixed;      // (0..n) animal treated as fixed, during a build
  Vec<int32_t> nnpsfix;        // (krand) levels found and marked
  // --- end relationship inverses
};

inline randasfix_t randasfix;

}  // namespace tvn
