// Stages not built yet: each stops with the work-in-progress report.
#include "solvers/solvers.h"

#include "common/messages.h"

namespace tvn {

void single_step_iod444() { tvn_notyet(); }

}  // namespace tvn
