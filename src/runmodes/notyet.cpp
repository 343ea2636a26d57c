// Stages not built yet: each stops with the work-in-progress report.
#include "runmodes/runmodes.h"

#include "common/messages.h"

namespace tvn {

void split_analyses() { tvn_notyet(); }
void sample_aimatrix() { tvn_notyet(); }
void quad_approx() { tvn_notyet(); }

}  // namespace tvn
