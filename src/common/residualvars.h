// Residual covariance settings and per-pattern inverses.
#pragma once

#include <string>

namespace tvn {

struct residualvars_t {
  std::string repeat_resids = "XXXXXXX";  // covariances among repeated records; X... = unset
  bool repeat_set = false;
  bool repeat_rr0 = false;
  bool res_identity = false;
  bool peq_model = false;
};

inline residualvars_t residualvars;

}  // namespace tvn
