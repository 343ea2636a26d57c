// All shared records, and their reset to start values (for tests and for
// anything that must run twice in one process).
#pragma once

#include "common/eigendec.h"
#include "common/errorlines.h"
#include "common/filenames.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/penalties.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/ssimulation.h"
#include "common/times.h"
#include "common/version_stamp.h"

namespace tvn {

void reset_records();

}  // namespace tvn
