// Switches shared with the likelihood derivatives, and the products of the
// relationship matrices with Z'R^-1e of the alternative average-information
// calculation.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/kinked_list.h"
#include "common/tvn_array.h"

namespace tvn {

struct zrematrx_t {
  bool ginused = false;  // some random effect has a general inverse ("GIN")
  // (L, mfit, krand), L the largest number of levels: K Z'R^-1e per level,
  // row of the effect's covariance matrix and random effect
  Array<double, 3> zre;
  // "XXXXX" until the first product with a general relationship matrix,
  // then "DENSE" (held in full) or "SPARS" (row store) for the rest of the run
  std::string chlsky_mode = "XXXXX";
  int64_t nnhh = 0;  // elements counted in the relationship file being read
  int32_t jun = 0;   // unit of that file
  // with options.zre_incore, per general-inverse effect the matrix or factor
  // read at the first product: dense (hh_kept) or as a row store (list_kept)
  std::map<int32_t, Mat<double>> hh_kept;
  std::map<int32_t, kinked_list_t> list_kept;
};

extern zrematrx_t zrematrx;

}  // namespace tvn
