// Stages not built yet: each stops with the work-in-progress report.
#include "runmodes/runmodes.h"

#include "common/messages.h"

namespace tvn {

void inverse_only() { tvn_notyet(); }

}  // namespace tvn
