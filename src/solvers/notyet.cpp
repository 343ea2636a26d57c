// Stages not built yet: each stops with the work-in-progress report.
#include "solvers/solvers.h"

#include "common/messages.h"

namespace tvn {

void bits4shm() { tvn_notyet(); }

}  // namespace tvn
