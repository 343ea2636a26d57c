// Stages not built yet: each stops with the work-in-progress report.
#include "data/data.h"

#include "common/messages.h"

namespace tvn {

}  // namespace tvn
