// The model read from the parameter file.
#pragma once

#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct model_t {
  // effect names per (effect, trait), 20 characters
  Array<std::string, 2> random;
  Array<std::string, 2> fixed;
  Array<std::string, 2> extra;
  Array<std::string, 2> rricontrol;
  std::string analysis;     // analysis type as given (15 characters)
  std::string commentline;  // text of the COMMENT line (75 characters)
};

inline model_t model;

}  // namespace tvn
