// Residual covariance settings and per-pattern inverses.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/tvn_array.h"

namespace tvn {

struct residualvars_t {
  std::string repeat_resids = "XXXXXXX";  // covariances among repeated records; X... = unset
  bool repeat_set = false;
  bool repeat_rr0 = false;
  bool res_identity = false;
  bool peq_model = false;
  // ---- parameter-file reader
  int32_t krndpeq = -99;      // the "PEQ" effect; -99 none
  std::string repeat_time;    // record-time column (20 characters)
  // the valid codes of "RPTCOV"
  std::array<std::string, 4> rpt_options{"INDESCR", "ALIGNED", "ZEROALL", "TSELECT"};
  // ---- recoding: time code of each observation of the subject
  Vec<int32_t> iitime;        // (mobs)
  // ---- parameterisation: packed residual elements held at zero (all steps)
  Vec<logical> fixres;
};

inline residualvars_t residualvars;

}  // namespace tvn
