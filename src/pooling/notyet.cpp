// Stages not built yet: each stops with the work-in-progress report.
#include "pooling/pooling.h"

#include "common/messages.h"

namespace tvn {

void penpooling() { tvn_notyet(); }

}  // namespace tvn
