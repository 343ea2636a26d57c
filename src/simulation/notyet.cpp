// Stages not built yet: each stops with the work-in-progress report.
#include "simulation/simulation.h"

#include "common/messages.h"

namespace tvn {

void simulate_data() { tvn_notyet(); }

}  // namespace tvn
