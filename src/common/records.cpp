#include "common/records.h"

namespace tvn {

void reset_records() {
  eigendec = eigendec_t{};
  errorlines = errorlines_t{};
  filenames = filenames_t{};
  model = model_t{};
  numbers = numbers_t{};
  options = options_t{};
  parameters = parameters_t{};
  penalties = penalties_t{};
  penpac = penpac_t{};
  residualvars = residualvars_t{};
  singlestep = singlestep_t{};
  ssimulation = ssimulation_t{};
  times = times_t{};
  version_stamp = version_stamp_t{};
}

}  // namespace tvn
