// The model read from the parameter file.
#pragma once

#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct model_t {
  // effect names per (effect, trait), 20 characters
  Array<std::string, 2> random;
  Array<std::string, 2> fixed;
  Array<std::string, 2> extra;
  Array<std::string, 2> rricontrol;
  std::string runopline;   // the run-options line of the parameter file
  int32_t subset_type = 0;  // > 0: write parameter files for subsets of traits
  // per covariance matrix 0..mrand: fitted rank and order
  Array<int32_t, 1> krfit;
  Array<int32_t, 1> kkfit;
  Array<uint8_t, 1> mean;  // per trait 1..nq: a mean is fitted (0/1)
  std::string analysis;     // analysis type as given (15 characters)
  std::string commentline;  // text of the COMMENT line (75 characters)
  // --- relationship inverses (added with the relationship-inverse builders)
  Vec<std::string> krandom;  // (krand) name of each random effect, 20 characters
  Vec<std::string> kovrnd;   // (krand) covariance structure: "NRM", "SEX", "HIN", "GIN", ...
  // --- end relationship inverses
};

inline model_t model;

}  // namespace tvn
