// All shared records, and their reset to start values (for tests and for
// anything that must run twice in one process).
#pragma once

#include "common/cccompile.h"
#include "common/data_incore.h"
#include "common/datafile.h"
#include "common/datavecs.h"
#include "common/densemme.h"
#include "common/eigendec.h"
#include "common/errorlines.h"
#include "common/estimates.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/ggibbs.h"
#include "common/hash_tables.h"
#include "common/hhinverse.h"
#include "common/iinversion.h"
#include "common/levels.h"
#include "common/linked_list.h"
#include "common/itsum.h"
#include "common/maximise.h"
#include "common/means.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/parameters.h"
#include "common/pedigreelist.h"
#include "common/penalties.h"
#include "common/pevgibbs.h"
#include "common/plpool.h"
#include "common/px_lnklst.h"
#include "common/pxempc.h"
#include "common/randasfix.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/snp_analyses.h"
#include "common/socialeffects.h"
#include "common/solveits.h"
#include "common/sparse.h"
#include "common/ssimulation.h"
#include "common/times.h"
#include "common/version_stamp.h"
#include "common/weightedanal.h"
// parameter-file reader
#include "common/fixparameters.h"
#include "common/metafounds.h"
#include "common/mmequations.h"
#include "common/mudmap.h"
#include "common/ppline.h"
#include "common/tryme.h"
#include "common/usrdefcovs.h"
#include "common/mems.h"
#include "common/combinations.h"
#include "common/denseadjac.h"
#include "common/s1stepbacksol.h"
#include "common/canon_lambda.h"
#include "common/zrematrx.h"
#include "common/kinked_list.h"
// model map
#include "common/semiparam.h"
#include "common/deflated.h"
#include "common/haploblup.h"
// first data scan
#include "common/covmeans.h"
#include "common/legpolynomials.h"
#include "common/phimat.h"
// equation numbering and recoding
#include "common/ddvecs.h"
#include "common/recfiles.h"
// covariable bases of the recoding
#include "common/ssplines.h"
#include "common/usrfuncs.h"
// covariance-matrix inverses
#include "common/randomvars.h"
// estimation
#include "common/aireml_terms.h"
#include "common/derivs.h"
#include "common/likelihoods.h"
#include "common/linesearch.h"
#include "common/solutions.h"
// solutions and their writers
#include "common/formats.h"

namespace tvn {

void reset_records();

}  // namespace tvn
