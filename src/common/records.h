// All shared records, and their reset to start values (for tests and for
// anything that must run twice in one process).
#pragma once

#include "common/errorlines.h"
#include "common/filenames.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/penalties.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/times.h"
#include "common/version_stamp.h"
// parameter-file reader
#include "common/datafile.h"
#include "common/datavecs.h"
#include "common/estimates.h"
#include "common/fixparameters.h"
#include "common/geneticgroups.h"
#include "common/metafounds.h"
#include "common/mmequations.h"
#include "common/mudmap.h"
#include "common/pedigreelist.h"
#include "common/ppline.h"
#include "common/randasfix.h"
#include "common/snp_analyses.h"
#include "common/tryme.h"
#include "common/usrdefcovs.h"

namespace tvn {

void reset_records();

}  // namespace tvn
