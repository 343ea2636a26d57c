// Stages not built yet: each stops with the work-in-progress report.
#include "penalty/penalty.h"

#include "common/messages.h"

namespace tvn {

void make_starget() { tvn_notyet(); }
void validation() { tvn_notyet(); }
void bending() { tvn_notyet(); }

}  // namespace tvn
