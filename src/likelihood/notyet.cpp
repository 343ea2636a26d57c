// Stages not built yet: each stops with the work-in-progress report.
#include "likelihood/likelihood.h"

#include "common/messages.h"

namespace tvn {

void checkraw() { tvn_notyet(); }
void tweak_more() { tvn_notyet(); }
void setup4like() { tvn_notyet(); }
void setupdense() { tvn_notyet(); }
void setup4mmm() { tvn_notyet(); }
void alloc_resids() { tvn_notyet(); }

}  // namespace tvn
