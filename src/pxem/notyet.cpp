// Stages not built yet: each stops with the work-in-progress report.
#include "common/messages.h"
#include "pxem/pxem.h"

namespace tvn {

void px_mmm_data(bool, bool) { tvn_notyet(); }

}  // namespace tvn
