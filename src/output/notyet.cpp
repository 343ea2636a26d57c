// Stages not built yet: each stops with the work-in-progress report.
#include "output/output.h"

#include "common/messages.h"

namespace tvn {

void force_solerrors() { tvn_notyet(); }
void write_residuals(int mode) { tvn_notyet(); }
void denseblup() { tvn_notyet(); }
void get_ebvs() { tvn_notyet(); }

}  // namespace tvn
