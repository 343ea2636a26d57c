// The set-up of a whole run in the test's directory, as the driver makes
// it: the parameter file, the model map, the data checks, the pedigree, the
// first data pass, the relationship inverses, the equation numbers, the
// recoded data and the parameter vector.
#pragma once

#include "common/options.h"
#include "common/runoptions.h"
#include "covariance/covariance.h"
#include "data/data.h"
#include "parfile/parfile.h"
#include "pedigree/pedigree.h"
#include "recode/recode.h"
#include "relinv/relinv.h"

namespace tvn::test {

// incore: the recoded data held in memory; modelsum: the model summary
// written before the parameter vector is formed, as in a run.
inline void standard_setup(bool incore = false, bool modelsum = false) {
  read_parfile();
  tweak_options();
  if (incore) options.dat_incore = true;
  model2mudmap();
  check_startcovs();
  chkdata_sorted();
  if (options.pedigrees) {
    reducepeds();
    pedigree_list();
    secateurs();
  }
  data_scan1st();
  gen_inverses();
  equation_nos();
  data_recode();
  if (modelsum) write_modelsum();
  covs2parvec(true);
}

}  // namespace tvn::test
