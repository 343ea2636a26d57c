// The stages a run goes through on the files of the working directory
// before the paths of its run modes part: parameter file, model map,
// starting matrices, sort check, pedigree, first data pass and
// relationship inverses.
#pragma once

#include <functional>

#include "common/options.h"
#include "common/runoptions.h"
#include "covariance/covariance.h"
#include "data/data.h"
#include "parfile/parfile.h"
#include "pedigree/pedigree.h"
#include "relinv/relinv.h"

namespace tvn::test {

// adjust runs once the options are settled (before the model map);
// sortcheck false passes over the check that the records of a subject are
// consecutive.
inline void set_up_to_inverses(const std::function<void()>& adjust = {}, bool sortcheck = true) {
  read_parfile();
  tweak_options();
  if (adjust) adjust();
  model2mudmap();
  check_startcovs();
  if (sortcheck) chkdata_sorted();
  if (options.pedigrees) {
    reducepeds();
    pedigree_list();
    secateurs();
  }
  data_scan1st();
  gen_inverses();
}

}  // namespace tvn::test
