// Weighted analyses.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

struct weightedanal_t {
  std::string weigh_type = "XXXXXX";  // X... = unset
  int32_t scale2 = 0;
  bool prescale = false;
  bool useweights = false;
};

inline weightedanal_t weightedanal;

}  // namespace tvn
