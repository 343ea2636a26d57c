// Stages not built yet: each stops with the work-in-progress report.
#include "genomic/genomic.h"

#include "common/messages.h"

namespace tvn {

void hinverse() { tvn_notyet(); }

}  // namespace tvn
