// Equations of fixed effects set to zero (ZEROUT block).
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct mmequations_t {
  int32_t naddzer = 0;            // entries (at most 499)
  Vec<std::string> addzername;    // fixed effect of each entry (20 characters)
  Array<int32_t, 2> iaddzer;      // (2, 499): level code and trait number
};

inline mmequations_t mmequations;

}  // namespace tvn
