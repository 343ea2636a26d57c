// Residual covariance settings and per-pattern inverses.
#pragma once

#include <cstdint>
#include <string>

namespace tvn {

struct residualvars_t {
  std::string repeat_resids = "XXXXXXX";  // covariances among repeated records; X... = unset
  // ---- parameter-file reader
  int32_t krndpeq = -99;      // the "PEQ" effect; -99 none
  bool repeat_set = false;    // an option for repeated records was given
  std::string repeat_time;    // record-time column (20 characters)
  bool repeat_rr0 = false;
};

inline residualvars_t residualvars;

}  // namespace tvn
