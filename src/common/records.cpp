#include "common/records.h"

namespace tvn {

void reset_records() {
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
  times = times_t{};
  version_stamp = version_stamp_t{};
  // parameter-file reader
  datafile = datafile_t{};
  datavecs = datavecs_t{};
  estimates = estimates_t{};
  fixparameters = fixparameters_t{};
  geneticgroups = geneticgroups_t{};
  metafounds = metafounds_t{};
  mmequations = mmequations_t{};
  mudmap = mudmap_t{};
  pedigreelist = pedigreelist_t{};
  ppline = ppline_t{};
  randasfix = randasfix_t{};
  snp_analyses = snp_analyses_t{};
  tryme = tryme_t{};
  usrdefcovs = usrdefcovs_t{};
}

}  // namespace tvn
