// The driver's set-up of a standard run from the parameter file to the
// storage of the mixed model matrix, on the files of the working
// directory: what a run mode that branches off after the storage (the
// SNP-by-SNP analysis) finds in place.
#pragma once

#include <functional>

#include "common/options.h"
#include "covariance/covariance.h"
#include "likelihood/likelihood.h"
#include "ordering/ordering.h"
#include "recode/recode.h"
#include "frontend.h"

namespace tvn::test {

// adjust as for set_up_to_inverses; dense storage with options.dense_mme.
inline void set_up_to_storage(const std::function<void()>& adjust = {}) {
  set_up_to_inverses(adjust);
  equation_nos();
  data_recode();
  write_modelsum();
  covs2parvec(true);
  check_startparams();
  lsq_fixed();
  if (!options.dense_mme) {
    eqnorders();
    new_eqnnos();
  }
  checkraw();
  tweak_more();
  setup4like();
  if (options.dense_mme) setupdense();
  else setup4mmm();
}

}  // namespace tvn::test
