// Stages not built yet: each stops with the work-in-progress report.
#include "pxem/pxem.h"

#include "common/messages.h"

namespace tvn {

void pxem_setup() { tvn_notyet(); }

}  // namespace tvn
