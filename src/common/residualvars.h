// Residual covariance settings and per-pattern inverses.
#pragma once

#include <string>

namespace tvn {

struct residualvars_t {
  std::string repeat_resids = "XXXXXXX";  // covariances among repeated records; X... = unset
};

inline residualvars_t residualvars;

}  // namespace tvn
