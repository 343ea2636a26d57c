// Options of the genomic relationship matrix and the H-inverse.
#pragma once

#include <string>

namespace tvn {

struct hhinverse_t {
  double hlambda = -9;  // weight of G against A22; -9 = unset
  bool hlamb_set = false;  // lambda given as a run option
  std::string how_solve_d1 = "XXXXXXX";  // solver of the H-inverse diagonal; X... = unset
};

inline hhinverse_t hhinverse;

}  // namespace tvn
