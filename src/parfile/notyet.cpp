// Stages not built yet: each stops with the work-in-progress report.
#include "parfile/parfile.h"

#include "common/messages.h"

namespace tvn {

void read_parfile() { tvn_notyet(); }

}  // namespace tvn
