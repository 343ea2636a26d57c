// Stages not built yet: each stops with the work-in-progress report.
#include "data/data.h"

#include "common/messages.h"

namespace tvn {

void data_scan1st() { tvn_notyet(); }

}  // namespace tvn
