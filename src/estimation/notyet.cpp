// Stages not built yet: each stops with the work-in-progress report.
#include "estimation/estimation.h"

#include "common/messages.h"

namespace tvn {

void get_estimates() { tvn_notyet(); }

}  // namespace tvn
