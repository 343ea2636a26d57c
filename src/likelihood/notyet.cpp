// Stages not built yet: each stops with the work-in-progress report.
#include "likelihood/likelihood.h"

#include "common/messages.h"

namespace tvn {

void checkraw() { tvn_notyet(); }
void tweak_more() { tvn_notyet(); }

}  // namespace tvn
